// The plain TCP transport: raw sends and receives over the connections the transport base listens for,
// accepts and connects, with no TLS and no parsing, and the splice of a pair's opaque bytes from one
// connection to the other through a pooled pipe.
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
    using ovkntp::async_splice;

    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen,
                   std::uint32_t timeout) override;
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                   std::uint32_t timeout) override;
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                        std::uint32_t timeout) override;
    // TLS is not the TCP transport's business: both always refuse.
    int async_detect_ssl(ovksession* session, std::uint32_t timeout) override;
    int async_handshake(ovksession* session, std::uint32_t timeout) override;
    // Splices through a pooled pipe (see ovkntp::async_splice) when to is a session of a TCP transport on
    // the same I/O context; the thread that holds from, while no send of to is in flight.
    int async_splice(ovksession* from, ovksession* to, std::uint32_t recv_timeout,
                     std::uint32_t send_timeout) override;
    // Refused: nothing accepts this way.
    int async_accept(std::uint32_t, std::uint32_t);
    int init() override { return 0; }

  protected:
    std::shared_ptr<ovksock> _make_sock(boost::asio::io_context& ioc, int role, int kind) override;
    // Plain reads and writes keep their bytes in the session until their handler runs; a closed socket
    // ends them without touching anything else.
    bool _can_share_iocp() const override { return true; }

  private:
    // The steps of a splice, all on the one I/O thread of its two connections: start sets the sockets' splice
    // ends up, step moves bytes until both sides block, move is one round of splice(2) calls (a failed
    // source still has the pipe drained into the sink), wait arms the readiness wait of the side that holds
    // the direction back and an error watch on the other, gone is a splice end run by a socket (it posts a
    // step), end gives the pipe and both flags back and posts the two events.
    struct _st_splice;
    enum class _splice_round { moved, blocked, drained, failed };

    void _splice_start(const std::shared_ptr<_st_splice>& run);
    void _splice_step(const std::shared_ptr<_st_splice>& run);
    // Posts the next step to the splice's I/O thread; a post that fails ends the splice at side.
    void _splice_post_step(const std::shared_ptr<_st_splice>& run, int side);
    // Wraps step, a step of run that is posted or armed, so that it runs only while both transports are in
    // their shared pool: a transport leaves it only with every thread of the pool parked, so a step that
    // runs has both sides until it returns, and one that comes after either has left abandons the splice
    // instead.
    template <class Step>
    static auto _splice_guard(const std::shared_ptr<_st_splice>& run, Step step);
    // Whether either transport has left the pool; the splice is abandoned then (_splice_abandon).
    static bool _splice_left(_st_splice& run);
    _splice_round _splice_move(_st_splice& run, boost::system::error_code& ec);
    // Sets gone for a connection cancelled or failed elsewhere; a source that was reset is drained instead.
    static void _splice_check_ends(_st_splice& run);
    // The source was reset: its sink ends as the other end of a reset pair (ovksock::mark_peer_aborted).
    static void _splice_source_failed(_st_splice& run);
    void _splice_wait(const std::shared_ptr<_st_splice>& run);
    // Before a wait for the sink (for_sink) or the source: has the connection not waited on watched for a
    // reset where nothing else would see one.
    static void _splice_watch(_st_splice& run, bool for_sink);
    // Restarts the time-out of the sink (for_sink) or of the source from now; false when that time-out has
    // already won (the splice has ended).
    bool _splice_restamp(const std::shared_ptr<_st_splice>& run, bool for_sink);
    // Takes a pipe for a source that has bytes; false when none is free now (the splice has ended).
    bool _splice_take_pipe(const std::shared_ptr<_st_splice>& run);
    // A splice end run by a socket: ends the splice from a step of its own. Touches neither transport
    // before it has seen both in the pool.
    static void _splice_gone(const std::weak_ptr<_st_splice>& weak, int side);
    // Ends a splice one of whose transports has left their shared pool (its threads parked, or the
    // splice's handler dropped unrun): only the side whose transport lives on is given its flag and event.
    // A splice that has ended already is left as it is.
    static void _splice_abandon(_st_splice& run);
    void _splice_end(const std::shared_ptr<_st_splice>& run, int side, const boost::system::error_code& ec);
    void _sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp,
                 const boost::system::error_code& ec);
    // The start both receives share: at least minlen bytes into buf's first size bytes (one read of what
    // has arrived when minlen is at most 1).
    int _start_recv(ovksession* session, unsigned char* buf, std::uint32_t size, std::uint32_t minlen,
                    std::uint32_t timeout);
    void _received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::size_t received,
                   const boost::system::error_code& ec);
};

// Factory of the TCP transport; null when allocation fails. Logs nothing.
ovkntp* ovkntptcp_create(std::uint32_t iocp_size);

}  // namespace ovkcppnet
