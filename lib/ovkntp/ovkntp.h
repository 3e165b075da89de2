// The abstract transport of one network service: it holds the service's I/O context pool (its own, or
// one shared by name with other services), its session pool, its listeners, the six transport settings,
// the per-role connection counters, the TLS material and the event callback through which every
// completed operation reaches the dispatcher. Listening, accepting, connecting and the start and
// completion of every socket operation are shared here; a derived transport supplies its socket object
// and its data operations.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkiocp/ovkiocp.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovkntp/ovkguarded_handler.h"
#include "ovkntp/ovkoperation_handler.h"
#include "ovkntp/ovktlsmaterial.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"

// Logs "<qualified function> failed with session <session>" and saves the log.
#define OVK_LOG_FAILED_WITH_SESSION(session)                                               \
    do {                                                                                   \
        OVK_LOG("%.*s failed with session %p", static_cast<int>(OVK_FUNCTION_NAME.size()), \
                OVK_FUNCTION_NAME.data(), static_cast<const void*>(session));              \
        ::ovkcppbase::ovkdbglog::current()->save();                                        \
    } while (0)

namespace ovkcppnet {

class ovkmd;

class ovkntp {
  public:
    using event_callback = std::function<void(ovksession*, int)>;

    explicit ovkntp(std::uint32_t iocp_size);
    virtual ~ovkntp();
    ovkntp(const ovkntp&) = delete;
    ovkntp& operator=(const ovkntp&) = delete;

    // One listener per (address, port) pair; addrmode 1 pairs the i-th address with the i-th port, 2 takes
    // every address with every port. Before the I/O threads run.
    virtual int listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
                       int addrmode);
    virtual int listen(const std::string& ipaddr, std::uint16_t port);
    // Starts one accept on every listener.
    virtual int async_accept();
    // Opens an outgoing session; null when it could not be started. The connect event follows on this
    // transport's I/O threads, also when the name does not resolve or the time-out ends the connect. A name
    // is resolved first, for as long as the system's resolver takes; the time-out starts once it is.
    // kind 1 makes the session speak TLS after a client handshake (HTTP transport only). Any thread.
    // Unread: flag, and value (kept in user_values[index] only for an index above 15; callers pass 0).
    virtual ovksession* async_connect(const std::string& bsid, const std::string& target,
                                      const std::string& ipaddr, std::uint16_t port, int kind,
                                      std::uint32_t index, std::uint64_t value, std::uint64_t value1,
                                      ovksession* psession, bool pclosec, bool flag,
                                      session_callback connected, session_callback closed,
                                      std::uint32_t timeout);
    ovksession* async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                              std::uint16_t port, int kind, std::uint32_t index, std::uint64_t value,
                              std::uint64_t value1, ovksession* psession, bool pclosec, bool flag,
                              session_callback connected, session_callback closed);
    // Sends all buflen bytes from buf; the send event follows. The thread that holds the session.
    virtual int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize,
                           std::uint32_t buflen, std::uint32_t timeout) = 0;
    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize,
                   std::uint32_t buflen);
    // Receives into buf; the receive event follows. The thread that holds the session.
    virtual int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                           std::uint32_t recvlen, std::uint32_t timeout) = 0;
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen);
    virtual int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                                std::uint32_t minlen, std::uint32_t timeout) = 0;
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen);
    virtual int async_detect_ssl(ovksession* session, std::uint32_t timeout) = 0;
    int async_detect_ssl(ovksession* session);
    virtual int async_handshake(ovksession* session, std::uint32_t timeout) = 0;
    int async_handshake(ovksession* session);
    // What async_splice returns when the pair cannot be spliced: nothing is taken and no event follows,
    // so the caller keeps relaying through buffers.
    static constexpr int splice_refused = 1;
    // The same for now only: every pipe is out, a later call may splice.
    static constexpr int splice_busy = 2;
    // Moves the bytes arriving on from's connection to to's connection inside the kernel until from's end
    // of stream (after every byte before it has reached to), an error or a cancel on either connection, or
    // a time-out. Holds from's receive flag and to's send flag all along (nothing else reads from or writes
    // to meanwhile) and counts one operation on each session; ends with a send event of to, then a
    // receive event of from:
    //  - from->spliced_bytes: the bytes delivered to to; recv_headlen and recv_bodylen are 0;
    //  - from->recv_eof: from's end of stream ended it (no error anywhere; to is not shut down);
    //  - errcode on from or on to: that connection failed (a hard error also makes it abortive) or was
    //    cancelled; without recv_eof and without an error on from, to's side has ended; a failed (reset)
    //    from ends it only once the bytes already taken from it have reached to, which has its ordinary
    //    send time-out per wait to take them;
    //  - while one direction waits on one connection, the other connection is watched for a reset;
    //  - no recv_eof and no error on either: from had bytes while no pipe was free; they wait in from's
    //    socket for the caller's buffers (a pipe is held only while bytes move, so none is kept waiting);
    //  - recv_timeout: seconds waiting for from's bytes (a receive time-out of from), send_timeout:
    //    seconds waiting for to to take them (a send time-out of to); each counts from the last progress.
    // Bytes in flight are bounded by the pipe; a sink that stops reading holds the source back.
    // 0 started; splice_refused when this transport cannot (the base: always), splice_busy when no pipe
    // is free now; -1 when a flag is held
    // (logged, nothing started). The thread that holds from, while no send of to is in flight.
    virtual int async_splice(ovksession* from, ovksession* to, std::uint32_t recv_timeout,
                             std::uint32_t send_timeout);
    // Watches session's connection for a reset while the session waits with nothing of its own in flight
    // (for another session's send): counted like an operation, it ends with a wake event of the session at
    // the reset (the connection then abortive; what arrived before it is still read), at the close, or at
    // the session's next receive, which notices a reset itself. Armed only on the socket's own I/O thread;
    // elsewhere, on a failed connection, or while such a watch is pending, nothing happens.
    void watch_error(ovksession* session);
    // Watches session's connection for its peer's end while session waits with nothing of its own in flight
    // (for an outgoing connection whose name is looked up): counted like an operation, it ends with a wake
    // event of the session at the first readiness to read (an end of stream, a reset, or bytes: peer_ended
    // tells which), at unwatch_end, at the close, or at the session's next receive. The thread that holds
    // the session; armed on the socket's own I/O thread. On a closed connection, or while such a watch is
    // pending, the wake follows at once.
    void watch_end(ovksession* session);
    // Ends that watch (its wake follows). The thread that holds the session.
    void unwatch_end(ovksession* session);
    // Whether session's peer has ended its connection (an end of stream or a reset comes next; a reset
    // makes the connection abortive); false while bytes are still to read. The socket's own I/O thread.
    static bool peer_ended(ovksession* session);
    // Stops accepting: every listener is closed on its own I/O context. Further accept completions do
    // nothing.
    virtual void close_listeners();
    // Ends this transport's I/O. A pool of its own is stopped (its threads joined). A pool shared with
    // another transport runs on: the caller has parked it, and this transport's handlers are muted (they
    // are dropped unrun from here on) and its listeners and sockets closed at once. Sessions and their
    // modules stay until stop. Called once, by the thread that tears the service down.
    void stop_io();
    // Ends the I/O as stop_io does (parking a shared pool itself when stop_io has not run), closes the
    // listeners and takes every session back.
    virtual void stop();
    virtual int init() = 0;

    // TLS material: the CA bundle (the program's own CA; the system's trust comes from OpenSSL's default
    // verify paths) and the server certificate table, filled once by the HTTP transport's init.
    int init_ssl_ca_bundle();
    int init_server_ssl_certs();
    // Prepare a context once, when the transport is initialised; never again on a live context.
    int init_server_sslctx(boost::asio::ssl::context& ctx);
    int load_server_ssl_cert(boost::asio::ssl::context& ctx, const std::string& name);
    int init_client_sslctx(boost::asio::ssl::context& ctx);

    // Session pool.
    void add_session(ovksession* session);
    ovksession* take_session();
    void recycle_session(ovksession* session);
    void clear_sessions();
    void copy_sessions(std::vector<ovksession*>& out);
    session_callback close_callback() const { return m_close_callback; }

    ovkiocp& iocp() { return *m_iocp; }
    // Joins the pool shared under name with the other transports that name it (the first one sizes it),
    // so that a connect with a parent session on that pool opens on the parent's I/O context: both
    // sockets of a pair are then served by one I/O thread. Before the transport listens, connects or runs.
    // 0, or -1 (logged) for a transport that cannot leave a running pool safely.
    int use_shared_iocp(const std::string& name);
    // Whether another transport holds this transport's pool. The thread that starts and stops services.
    bool shares_iocp() const { return m_iocp.use_count() > 1; }
    // The flag guard tests: read by an operation of another transport that touches this one's sessions.
    const std::atomic<bool>* live_flag() const { return m_live; }
    // Wraps a completion handler of this transport so that it is dropped unrun once stop_io has muted
    // the transport; every handler that touches the transport, its sessions or its dispatcher is armed
    // through it. Any thread.
    template <class Handler>
    ovkguarded_handler<Handler> guard(Handler handler) const {
        return ovkguarded_handler<Handler>(m_live, std::move(handler));
    }
    // As guard, for the completion of an operation of session that a library's composed operation may
    // throw out of: the completion still runs, with the exception's text as the session's error
    // (ovkoperation_handler). Any thread.
    template <class Handler>
    ovkoperation_handler<Handler> guard_operation(ovksession* session, Handler handler) const {
        return ovkoperation_handler<Handler>(m_live, session, std::move(handler));
    }
    // A failed connect's text, naming its target: "connect HOST:PORT: why".
    static std::string connect_failure(const ovksock& sock, const std::string& why);
    // Local ports of the listeners, in opening order (a listener asked for port 0 reports the port it got).
    std::vector<std::uint16_t> listen_ports() const;

    // Settings, written by the container at registration.
    std::uint32_t recv_bufsize = 32768;
    std::uint32_t send_bufsize = 65536;
    std::uint32_t connect_timeout = 8;
    std::uint32_t send_timeout = 32;
    std::uint32_t recv_timeout = 32;
    std::uint32_t max_connections = 100;
    std::atomic<std::uint32_t> m_connections[3] = {};
    // The transport's parameters from its record; unread (no transport here takes one).
    param_map m_params;
    ovkmd* m_md = nullptr;
    event_callback m_callback;
    session_callback m_close_callback;
    std::uint8_t ssl_on_accept = 0;
    std::map<std::string, std::string> m_ssl_certs;
    std::map<std::string, std::string> m_ssl_prikeys;
    std::string m_ssl_cas;
    // The certificate and key a client presents when a server asks for one.
    std::string m_ssl_client_cert;
    std::string m_ssl_client_key;

  protected:
    // The socket object of a new session of role (kind: 1 TLS, 0 or 2 plain) on ioc; null when it cannot be
    // made (logged).
    virtual std::shared_ptr<ovksock> _make_sock(boost::asio::io_context& ioc, int role, int kind) = 0;
    // Set-up of an outgoing socket before its connect starts, on the calling thread; 0 / -1 (logged).
    virtual int _prepare_connect(ovksession*, ovksock*) { return 0; }
    // Whether the transport may leave a pool that runs on: none of its operations may touch anything but
    // the socket object after its socket is closed and before its (muted) handler would run.
    virtual bool _can_share_iocp() const { return false; }

    // The common start of a socket operation: takes the action's flag with a fresh stamp; 0, or -1 after
    // logging when an operation of that action is already in flight.
    int _take_flag(ovksession* session, int na, std::uint64_t& stamp);
    // The prologue of every socket operation: the session's socket as S, with the action's flag taken
    // (_take_flag). Null after logging when the session has no socket or the flag is taken.
    template <class S>
    std::shared_ptr<S> _begin_operation(ovksession* session, int na, std::uint64_t& stamp);
    // After _take_flag: counts the operation (async_count only when count), then on the socket's own I/O
    // context arms the time-out and calls run(false), or calls run(true) at once when the socket was
    // cancelled, or has failed and the operation is a send (run then completes the operation as aborted).
    // 0, or -1 with the flag given back.
    template <class Run>
    int _launch(ovksession* session, const std::shared_ptr<ovksock>& sock, int na, std::uint64_t stamp,
                std::uint32_t timeout, std::uint32_t bytes, bool count, Run run);
    // The common completion: gives the flag back; false when the time-out won it first.
    static bool _give_flag(ovksession* session, ovksock* sock, int na, std::uint64_t stamp);
    // A failed operation: marks a hard error abortive (and ends the splices through the socket), errcode
    // -1 with ec's text unless an error is already set. I/O thread of the socket.
    static void _fail_operation(ovksession* session, ovksock* sock, const boost::system::error_code& ec);
    // The same for a failed send, which ends only the sending direction (ovksession::set_send_error): what
    // the connection has received is still read and reaches the module.
    static void _fail_send(ovksession* session, ovksock* sock, const boost::system::error_code& ec);
    // Posts the event of a completed operation; exceptions end here, never in the I/O thread.
    void _post_event(ovksession* session, int na);
    // Runs step on sock's own I/O thread: here when this is it, else posted there (muted with the
    // transport).
    template <class Step>
    void _on_own_thread(ovksock& sock, Step step);

    static const boost::system::error_code aborted_ec;

  private:
    // Loads (or makes, on first use) the program's TLS material once; 0 / -1.
    int _load_tls_material();

    using acceptor = boost::asio::ip::tcp::acceptor;
    using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;

    ovksession* _get_session(int role, int kind, boost::asio::io_context& ioc);
    // The context of an outgoing socket: the parent's when the parent lives on this pool, else the next one.
    boost::asio::io_context& _connect_context(ovksession* psession);
    // Closes a session's socket at once (gracefully unless its connection ends abortively); with the I/O
    // threads stopped or parked.
    static void _close_sock_now(ovksession* session);
    // What a failed operation does to its connection: a hard error makes it abortive and ends the splices
    // through it.
    static void _mark_failed_connection(ovksock* sock, const boost::system::error_code& ec);
    // Whether a session's connection ends with a reset: a time-out or an abortive error.
    static bool _ends_abortively(const ovksession* session, const ovksock& sock);
    int _async_accept(acceptor* acc);
    void _accepted_wait(acceptor* acc);
    void _accept_backoff(acceptor* acc);
    void _accepted(acceptor* acc, ovksession* session, const boost::system::error_code& ec);
    void _start_connect(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                        const std::string& ipaddr, std::uint16_t port, std::uint32_t timeout);
    // The name resolved (or numeric): arms the connect's time-out from now and connects to the first address.
    void _connect_resolved(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                           const endpoint_list& endpoints, std::uint32_t timeout);
    // The addresses of one connect and the turn of the one tried now.
    struct _connect_plan;
    // Tries address next of plan; an address that is not the last gets a turn of the time left.
    void _connect_next(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                       const std::shared_ptr<_connect_plan>& plan, std::size_t next);
    // The connect to address tried of plan has completed with ec: the connect ends, or goes on at the next.
    void _address_answered(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                           const std::shared_ptr<_connect_plan>& plan, std::size_t tried,
                           const boost::system::error_code& ec);
    // Ends the current address's turn when it has taken its share of the time left without an answer.
    void _limit_turn(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                     const std::shared_ptr<_connect_plan>& plan);
    // Gives the current address up for the next one; the connect fails with why when that cannot start.
    void _try_next(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                   const std::shared_ptr<_connect_plan>& plan, const boost::system::error_code& why);
    // Whether the connect started at stamp still goes on: neither timed out nor cancelled.
    static bool _connecting(ovksession* session, const ovksock& sock, std::uint64_t stamp);
    void _connected(ovksession* session, ovksock* sock, std::uint64_t stamp,
                    const boost::system::error_code& ec);

    // Declared first: released last, after the sessions whose sockets live on its contexts.
    std::shared_ptr<ovkiocp> m_iocp;
    // This transport's flag in its pool: cleared when it leaves a pool that runs on.
    std::atomic<bool>* m_live;
    std::atomic<bool> m_io_left{false};
    mutable std::recursive_mutex m_sessions_mutex;
    std::vector<std::unique_ptr<ovksession>> m_sessions;
    std::deque<std::uint32_t> m_free_sessions;
    std::vector<std::unique_ptr<acceptor>> m_acceptors;
    std::vector<std::uint16_t> m_listen_ports;
    std::atomic<bool> m_running{true};
    // Milliseconds of the next back-off after an accept failed for want of descriptors or memory.
    std::atomic<std::uint32_t> m_accept_backoff_ms{0};
    ovktlsmaterial m_tls_material;
};

template <class S>
std::shared_ptr<S> ovkntp::_begin_operation(ovksession* session, int na, std::uint64_t& stamp) {
    auto sock = std::static_pointer_cast<S>(session->sock_ptr());
    if (!sock) {
        OVK_LOG("invalid parameter[session %p has no socket]", static_cast<void*>(session));
        return nullptr;
    }
    if (_take_flag(session, na, stamp) != 0) return nullptr;
    return sock;
}

template <class Run>
int ovkntp::_launch(ovksession* session, const std::shared_ptr<ovksock>& sock, int na, std::uint64_t stamp,
                    std::uint32_t timeout, std::uint32_t bytes, bool count, Run run) {
    session->inc_na_seq();
    if (count) session->async_count.fetch_add(1);
    try {
        boost::asio::post(sock->io_context(),
                          guard([session, sock, na, stamp, timeout, bytes, run = std::move(run)]() mutable {
                              OVK_ASSERT_RULE(sock->on_own_thread(), ovksock::io_thread_rule);
                              // A connection that has failed takes no new send: a write after a failed write
                              // would wait for a readiness edge that a reset connection never gives. A read
                              // still gets what arrived before.
                              if (sock->cancelled() || (na == naNetworkActionWithSend && sock->aborted())) {
                                  run(true);
                                  return;
                              }
                              sock->_arm(na, stamp, timeout, bytes);
                              try {
                                  run(false);
                              } catch (const std::exception& e) {
                                  OVK_LOG("starting the operation failed, exception <%s>", e.what());
                                  // The completion it dropped ends the operation with its text; with none
                                  // made yet, nothing was started: the operation ends as cancelled, so its
                                  // event still follows.
                                  if (ovkiocp::complete_dropped(e.what()) == 0) {
                                      session->set_error(-1, e.what());
                                      run(true);
                                  }
                              }
                          }));
    } catch (const std::exception& e) {
        OVK_LOG("boost::asio::post failed, exception <%s>", e.what());
        if (count) session->async_count.fetch_sub(1);
        session->test_set_async_flag(na, stamp, 0);
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
