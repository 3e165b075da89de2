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
    // What async_splice returns when the pair cannot be spliced: nothing is taken and no event follows,
    // so the caller keeps relaying through buffers.
    static constexpr int splice_refused = 1;
    // Moves the bytes arriving on from's connection to to's connection inside the kernel, through a pooled
    // pipe held only while bytes move (a direction waiting for its source holds none), until from's end of stream (after every byte before it has
    // reached to), an error or a cancel on either connection, or the time-out. Holds from's receive flag
    // and to's send flag all along (nothing else reads from or writes to meanwhile) and counts one
    // operation on each session; ends with a send event of to, then a receive event of from:
    //  - from->spliced_bytes: the bytes delivered to to; recv_headlen and recv_bodylen are 0;
    //  - from->recv_eof: from's end of stream ended it (no error anywhere; to is not shut down);
    //  - errcode on from or on to: that connection failed (a hard error also makes it abortive) or was
    //    cancelled; without recv_eof and without an error on from, to's side has ended;
    //  - timeout: seconds without progress, as a receive time-out of from while waiting for its bytes,
    //    or as a send time-out of to while waiting for it to take them (10060 and its text, abortive).
    // Bytes in flight are bounded by the pipe; a sink that stops reading holds the source back.
    // 0 started; splice_refused when the connections are not both plain TCP of this transport kind on
    // one I/O context, or no pipe can be had; -1 when a flag is already held (logged, nothing started).
    // The thread that holds from, while no send of to is in flight.
    int async_splice(ovksession* from, ovksession* to, std::uint32_t timeout);
    // Refused: nothing accepts this way.
    int async_accept(std::uint32_t, std::uint32_t);
    int init() override { return 0; }

protected:
    std::shared_ptr<ovksock> _make_sock(boost::asio::io_context& ioc, int role, int kind) override;

private:
    struct _st_splice;
    enum class _splice_round { moved, blocked, drained, failed };

    void _splice_start(const std::shared_ptr<_st_splice>& run);
    void _splice_step(const std::shared_ptr<_st_splice>& run);
    _splice_round _splice_move(_st_splice& run, boost::system::error_code& ec, int& side);
    void _splice_wait(const std::shared_ptr<_st_splice>& run);
    // Takes a pipe for a source that has bytes; false when none is free now (a retry is armed).
    bool _splice_take_pipe(const std::shared_ptr<_st_splice>& run);
    void _splice_gone(const std::weak_ptr<_st_splice>& weak, int side);
    void _splice_end(const std::shared_ptr<_st_splice>& run, int side, const boost::system::error_code& ec);
    void _sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, const boost::system::error_code& ec);
    void _received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::size_t received,
                   const boost::system::error_code& ec);
};

// Factory of the TCP transport; null when allocation fails. Logs nothing.
ovkntp* ovkntptcp_create(std::uint32_t iocp_size);

}  // namespace ovkcppnet
