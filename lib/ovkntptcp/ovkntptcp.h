// The plain TCP transport: raw sends and receives over the connections the transport base listens for,
// accepts and connects, with no TLS and no parsing.
#pragma once

#include <memory>

#include "ovkntp/ovkntp.h"

namespace ovkcppnet {

class ovksocktcp;

class ovkntptcp : public ovkntp {
public:
    explicit ovkntptcp(std::uint32_t iocp_size);
    ~ovkntptcp() override;

    using ovkntp::async_accept;
    using ovkntp::async_connect;
    using ovkntp::async_detect_ssl;
    using ovkntp::async_handshake;
    using ovkntp::async_recv;
    using ovkntp::async_recv_some;
    using ovkntp::async_send;

    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen,
                   std::uint32_t timeout) override;
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                   std::uint32_t timeout) override;
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                        std::uint32_t timeout) override;
    // TLS is not the TCP transport's business: both always refuse.
    int async_detect_ssl(ovksession* session, std::uint32_t timeout) override;
    int async_handshake(ovksession* session, std::uint32_t timeout) override;
    // Refused: nothing accepts this way.
    int async_accept(std::uint32_t, std::uint32_t);
    int init() override { return 0; }

protected:
    std::shared_ptr<ovksock> _make_sock(boost::asio::io_context& ioc, int role, int kind) override;
    // Plain reads and writes keep their bytes in the session until their handler runs; a closed socket
    // ends them without touching anything else.
    bool _can_share_iocp() const override { return true; }

private:
    void _sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, const boost::system::error_code& ec);
    void _received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::size_t received,
                   const boost::system::error_code& ec);
};

// Factory of the TCP transport; null when allocation fails. Logs nothing.
ovkntp* ovkntptcp_create(std::uint32_t iocp_size);

}  // namespace ovkcppnet
