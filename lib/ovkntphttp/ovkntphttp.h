// The HTTP transport: HTTP over plain TCP or TLS. The transport base listens, accepts and connects; this
// class supplies the HTTP socket objects, the TLS contexts (built once, shared by every session), and
// the data operations: sends, HTTP message reads through the socket object's parsers, TLS detection and
// TLS handshakes.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>

#include "ovkntp/ovkntp.h"

namespace ovkcppnet {

class ovksockhttp;

class ovkntphttp : public ovkntp {
  public:
    explicit ovkntphttp(std::uint32_t iocp_size);
    ~ovkntphttp() override;

    using ovkntp::async_accept;
    using ovkntp::async_connect;
    using ovkntp::async_detect_ssl;
    using ovkntp::async_handshake;
    using ovkntp::async_recv;
    using ovkntp::async_recv_some;
    using ovkntp::async_send;
    using ovkntp::listen;

    // addrmode 1 pairs the lists, 2 takes every address with every port; any other mode is refused.
    int listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
               int addrmode) override;

    // Writes buflen bytes from buf; a head send (sending_data_mark 1) takes them from the socket's
    // request buffer (client) or response buffer (server) instead. The thread that holds the session.
    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen,
                   std::uint32_t timeout) override;
    // Reads an HTTP message through the socket's parsers: the head (recving_data_mark 1), else the whole
    // message with the body written to (buf, bufsize). With is_file_body the answer goes to the file-body
    // parser: a head read stops after the head, any other read writes the body into the file (open by
    // then) read by read until the answer is complete; only 200 and a redirection (delivered after its
    // head) succeed. An interim answer (1xx other than 101) is read and dropped on the way to the final
    // one. recvlen only names the byte count of the time-out text. The thread that holds the session.
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                   std::uint32_t timeout) override;
    // As async_recv, but one read that ends once the parser has consumed some input.
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                        std::uint32_t timeout) override;
    // Looks at the first bytes of an accepted connection: user_values[2] becomes 1 (TLS) or 2 (plain).
    int async_detect_ssl(ovksession* session, std::uint32_t timeout) override;
    // The TLS handshake: a client verifies the server's chain and name; a server consumes the bytes the
    // detection read. Success makes the socket's is_ssl 1.
    int async_handshake(ovksession* session, std::uint32_t timeout) override;
    // Refused: nothing accepts this way.
    int async_accept(std::uint32_t, std::uint32_t);
    // The redirections that a read into a file delivers as an event rather than failing on: 301, 302,
    // 303, 307 and 308 (the download follows each the same way: its request is a GET).
    static bool is_redirection(unsigned status);
    // Builds the TLS material and both contexts; 0 / -1. Once, before the service starts.
    int init() override;

  protected:
    std::shared_ptr<ovksock> _make_sock(boost::asio::io_context& ioc, int role, int kind) override;
    // The name the client verifies: a DNS name (also sent as SNI) or an IP address literal.
    int _prepare_connect(ovksession* session, ovksock* sock) override;

  private:
    // What a read fills: which parser, how much, and the body window it was given.
    struct _read_plan;

    // The start of every operation: the session's socket object and the action's flag; null when either
    // is missing (logged).
    std::shared_ptr<ovksockhttp> _begin(ovksession* session, int na, std::uint64_t& stamp);
    int _start_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t count,
                    std::uint32_t timeout, bool some);
    int _prepare_head(ovksession* session, ovksockhttp* sock);
    void _read(ovksession* session, const std::shared_ptr<ovksockhttp>& sock, std::uint64_t stamp,
               const _read_plan& plan);
    void _sended(ovksession* session, ovksockhttp* sock, std::uint64_t stamp, std::uint32_t buflen,
                 const boost::system::error_code& ec);
    void _received(ovksession* session, ovksockhttp* sock, std::uint64_t stamp, const _read_plan& plan,
                   std::size_t received, const boost::system::error_code& ec);
    // Whether a read of an answer has just completed an interim one (1xx other than 101, RFC 9110 15.2),
    // which is dropped.
    static bool _interim_answer(ovksockhttp* sock, const _read_plan& plan);
    // An answer whose head names a transfer coding other than one final chunked fails the read: its body
    // could only be delivered still coded. True when the session has failed so.
    static bool _coding_refused(ovksession* session, ovksockhttp* sock, const _read_plan& plan);
    // What the status checks of a read into a file decided: the read goes on into the file (no event yet),
    // its event is posted now as a success, or the read failed (the session's error says why).
    enum class file_read { goes_on, done, failed };
    file_read _file_received(ovksession* session, ovksockhttp* sock, const _read_plan& plan);
    void _ssl_detected(ovksession* session, ovksockhttp* sock, std::uint64_t stamp, std::uint32_t timeout,
                       bool is_tls, const boost::system::error_code& ec);
    void _handshaked(ovksession* session, ovksockhttp* sock, std::uint64_t stamp,
                     const boost::system::error_code& ec);

    // Built in the constructor, prepared once by init, shared by every session (OpenSSL contexts are safe
    // to share once configured).
    std::unique_ptr<boost::asio::ssl::context> m_client_sslctx;
    std::unique_ptr<boost::asio::ssl::context> m_server_sslctx;
};

// Factory of the HTTP transport; null when allocation fails. Logs nothing.
ovkntp* ovkntphttp_create(std::uint32_t iocp_size);

}  // namespace ovkcppnet
