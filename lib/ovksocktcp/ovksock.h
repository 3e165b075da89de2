// The socket object of a session: the connection's stream, its address texts, and the per-connection
// time-out timer and cancel state, all driven on the socket's own I/O context.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rule_assert.h"

namespace ovkcppnet {

class ovksession;
class ovkntp;

class ovksock : public std::enable_shared_from_this<ovksock> {
  public:
    explicit ovksock(boost::asio::io_context& ioc);
    virtual ~ovksock();
    ovksock(const ovksock&) = delete;
    ovksock& operator=(const ovksock&) = delete;

    // Reads the connection's local / remote endpoint into the address texts and ports; 0 on success.
    virtual int init_local_endpoint() = 0;
    virtual int init_remote_endpoint() = 0;
    // The plain TCP socket; only the TCP socket object has one.
    virtual boost::asio::ip::tcp::socket* tcp() { return nullptr; }
    // The TCP socket at the bottom of whatever stream the object wraps.
    virtual boost::asio::ip::tcp::socket& lowest_layer() = 0;
    // Prepares the object for a new connection.
    virtual int init() { return 0; }

    boost::asio::io_context& io_context() { return m_ioc; }
    // Whether the calling thread may drive the connection: it runs the socket's I/O context, or no other
    // thread can (the context stopped, or its pool paused by this thread). For rule checks; cheap.
    bool on_own_thread() const;
    // The rule the "I/O thread only" members below check.
    static constexpr const char* io_thread_rule = "on this socket's I/O thread";

    // Cancels every pending operation (their handlers complete with operation_aborted) and makes every
    // operation started later end the same way at once. Callable from any thread: the cancel itself runs
    // on the socket's own I/O context.
    void cancel();
    // Shuts one direction down: 1 sending (the peer sees FIN after the data already sent), 2 receiving.
    // Runs on the socket's own I/O context; returns the system call's result when called there, else 0
    // once queued (a failure is then logged). Start it only after the last send has completed.
    int shutdown(int how);
    // Shuts both directions down and closes; errors ignored. Only on the socket's own I/O thread or while
    // no I/O thread runs.
    void close();

    // Whether the connection ends abortively (reset, no linger) when it is released: a time-out, a
    // transport error or a close that gave up waiting for a send.
    void mark_abort() { m_abort.store(true); }
    bool aborted() const { return m_abort.load(); }
    bool cancelled() const { return m_cancelled.load(); }
    // The other connection of its pair ended abortively: this one ends abortively too, once the bytes
    // already handed to the kernel have left it, so that its peer cannot take a truncated stream for a
    // complete one. A peer that still takes bytes gets them however slowly: sends keep their ordinary
    // time-out, and so does the wait for the last acknowledgements (no progress for the transport's send
    // time-out). Any thread.
    void mark_peer_aborted() { m_peer_aborted.store(true); }
    bool peer_aborted() const { return m_peer_aborted.load(); }
    // The waits for the acknowledgements before such a reset: the first look, and the longest pause
    // between two looks while the peer takes nothing (each pause without progress doubles the last).
    static constexpr std::uint32_t drain_poll_first_ms = 10;
    static constexpr std::uint32_t drain_poll_max_ms = 500;

    // Watches the connection for an error (a reset) while nothing else waits on it: an error marks it
    // abortive and ends the splices through it. At most one watch is armed; it ends itself at the
    // error, at the close, or at unwatch_error, and then runs done when one was given. False, arming
    // nothing, when the connection is closed, cancelled, already failed, or a watch with a done is pending
    // already.
    // I/O thread only.
    bool watch_error(std::function<void()> done = {});
    // Disarms the watch: an operation that waits on the connection notices an error itself, and a
    // pending watch would keep the reactor from reading speculatively. I/O thread only.
    void unwatch_error();
    // Watches the connection for its peer's end while nothing reads from it: done runs once, at the first
    // readiness to read (bytes, an end of stream or an error), at the close, or at unwatch_end. False,
    // arming nothing, when the connection is closed or such a watch is pending already. I/O thread only.
    bool watch_end(std::function<void()> done);
    // Ends that watch at once (its done runs); a read notices the end itself. I/O thread only.
    void unwatch_end();
    // Whether the peer has ended the connection: its end of stream or an error comes next (looked at,
    // nothing taken; an error makes the connection abortive). Bytes still to read, or nothing yet: false.
    // I/O thread only.
    bool peer_ended();

    // --- Transport side. ---
    // Ties the object to its session and transport when the transport hands the session out.
    void bind(ovksession* session, ovkntp* ntp) {
        m_session = session;
        m_ntp = ntp;
    }
    // The transport that handed the session out.
    ovkntp* ntp() const { return m_ntp; }
    // Records an operation of action na started at stamp, with its time-out; arms the timer when the new
    // deadline is earlier than the armed one. I/O thread only.
    void _arm(int na, std::uint64_t stamp, std::uint32_t seconds, std::uint32_t bytes);
    // The operation of action na has completed. I/O thread only.
    void _disarm(int na) {
        OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
        m_ops[na].stamp = 0;
    }
    // Cancels the stream's pending operations and a pending name resolution. I/O thread only.
    void _cancel_now();
    // A time-out won: abortive from here on, cancel everything. I/O thread only.
    void _abort_after_timeout();
    // Set while a connect waits for its name resolution, and holds that lookup: called, it ends the connect
    // (a cancel); dropped, the lookup goes with it, so nothing waits for a slow name server.
    // I/O thread only.
    std::function<void()> m_resolve_abort;
    // Set while a splice reads from (splice_source) or writes into (splice_sink) this socket: ends that
    // splice when the socket is cancelled or an operation on it fails hard, so that a pair never waits on
    // a connection that is gone. I/O thread only.
    static constexpr int splice_source = 0;
    static constexpr int splice_sink = 1;
    std::function<void()> m_splice_end[2];
    // Runs (and clears) both splice ends. I/O thread only.
    void _end_splices();
    // Gives the connection up when its session goes back to the pool: closes it (gracefully unless
    // aborted) on its own I/O context, or at once when no I/O thread runs or every one is parked; a
    // second release does nothing.
    void release(bool abort, bool io_running);

    // A splice waits for the connection to be readable (which a reset ends too). I/O thread only.
    bool m_read_waiting = false;
    std::atomic<bool> m_closing{false};
    std::uint32_t is_ssl = 2;
    bool is_file_body = false;
    std::string local_ipaddr;
    std::string remote_ipaddr;
    std::atomic<std::uint16_t> local_port{0};
    std::atomic<std::uint16_t> remote_port{0};

  protected:
    // Cancels the stream's pending operations; logs and returns false when the cancel fails.
    virtual bool _cancel_stream();
    // What close does, on any thread: for a destructor, when no handler holds the object any more.
    void _close_socket();

  private:
    struct _st_op {
        std::uint64_t stamp = 0;
        std::uint64_t deadline = 0;
        std::uint32_t seconds = 0;
        std::uint32_t bytes = 0;
    };
    static constexpr int op_count = 10;

    void _start_timer(std::uint64_t deadline);
    void _on_timer(std::uint32_t gen);
    void _fire(int na, const _st_op& op);
    void _close_now(bool abort);
    // Holds the connection open until the bytes the kernel holds have reached the peer, then resets it.
    void _start_drain();
    // Resets the connection once the kernel holds none of its bytes, once the peer is gone, or once it has
    // delivered none for m_drain_limit_ms; looked at on the socket's own timer, every pause_ms, which grows
    // while nothing moves.
    void _reset_after_drain(std::size_t unsent, std::uint64_t idle_since, std::uint32_t pause_ms);
    // Waits for the peer's reset while a drain runs, and ends the drain at it.
    void _end_drain_at_reset();
    // Whether the peer can take nothing more: it reset the connection (or the retransmissions gave up), and
    // the kernel has dropped what it held for it.
    bool _peer_gone();
    void _reset_now();
    // Whether the kernel reports an error on the connection (a reset), without clearing it.
    bool _has_failed();
    void _error_seen();
    void _watch_ended(const boost::system::error_code& ec);
    void _end_watch_ended();

    boost::asio::io_context& m_ioc;
    boost::asio::steady_timer m_timer;
    _st_op m_ops[op_count];
    bool m_timer_armed = false;
    bool m_released = false;
    std::uint64_t m_timer_expiry = 0;
    std::uint32_t m_timer_gen = 0;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_peer_aborted{false};
    // The transport's send time-out when the connection was released: how long a drain before a reset may
    // go without progress.
    std::uint64_t m_drain_limit_ms = 0;
    bool m_watching = false;
    std::function<void()> m_watch_done;
    boost::asio::cancellation_signal m_watch_cancel;
    // The watch for the peer's end: its done while pending.
    std::function<void()> m_end_watch_done;
    boost::asio::cancellation_signal m_end_watch_cancel;
    ovksession* m_session = nullptr;
    ovkntp* m_ntp = nullptr;
};

}  // namespace ovkcppnet
