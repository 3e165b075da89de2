// The plain TCP transport: listens and accepts, connects out and moves raw bytes, with no TLS and no parsing.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ovkntp/ovkntp.h"

namespace ovkcppnet {

class ovksocktcp;

class ovkntptcp : public ovkntp {
public:
    explicit ovkntptcp(std::uint32_t iocp_size);
    ~ovkntptcp() override;

    using ovkntp::async_connect;
    using ovkntp::async_detect_ssl;
    using ovkntp::async_handshake;
    using ovkntp::async_recv;
    using ovkntp::async_recv_some;
    using ovkntp::async_send;

    int listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
               int addrmode) override;
    int listen(const std::string& ipaddr, std::uint16_t port) override;
    int async_accept() override;
    ovksession* async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                              std::uint16_t port, int kind, std::uint32_t index, std::uint64_t value,
                              std::uint64_t value1, ovksession* psession, bool pclosec, bool flag,
                              session_callback connected, session_callback closed, std::uint32_t timeout) override;
    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen,
                   std::uint32_t timeout) override;
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                   std::uint32_t timeout) override;
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                        std::uint32_t timeout) override;
    // TLS is not the TCP transport's business: both always refuse.
    int async_detect_ssl(ovksession* session, std::uint32_t timeout) override;
    int async_handshake(ovksession* session, std::uint32_t timeout) override;
    void close_listeners() override;
    void stop() override;
    int init() override { return 0; }

private:
    using acceptor = boost::asio::ip::tcp::acceptor;
    using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;

    boost::asio::io_context& _next_context();
    ovksession* _get_session(int role);
    int _async_accept(acceptor* acc);
    void _accepted_wait(acceptor* acc);
    void _accept_backoff(acceptor* acc);
    void _accepted(acceptor* acc, ovksession* session, const boost::system::error_code& ec);
    void _start_connect(ovksession* session, const std::shared_ptr<ovksocktcp>& sock, std::uint64_t stamp,
                        const std::string& ipaddr, std::uint16_t port, std::uint32_t timeout);
    void _connect_next(ovksession* session, const std::shared_ptr<ovksocktcp>& sock, std::uint64_t stamp,
                       std::shared_ptr<endpoint_list> endpoints, std::size_t next);
    void _connected(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, const boost::system::error_code& ec);
    void _sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::uint32_t length,
                 const boost::system::error_code& ec);
    void _received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::uint32_t length,
                   std::size_t received, const boost::system::error_code& ec);
    // Posts the event of a completed operation; exceptions end here, never in the I/O thread.
    void _post_event(ovksession* session, int na);

    std::vector<std::unique_ptr<acceptor>> m_acceptors;
    std::atomic<bool> m_running{true};
    // Milliseconds of the next back-off after an accept failed for want of descriptors or memory.
    std::atomic<std::uint32_t> m_accept_backoff_ms{0};
};

// Factory of the TCP transport; null when allocation fails. Logs nothing.
ovkntp* ovkntptcp_create(std::uint32_t iocp_size);

}  // namespace ovkcppnet
