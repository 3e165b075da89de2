// The plain TCP transport: raw sends and receives and the pipe splice, each guarded by its time-out.
#include "ovkntptcp/ovkntptcp.h"

#include <fcntl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <new>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkntptcp/ovkpipepool.h"
#include "ovksocktcp/ovksocktcp.h"

namespace ovkcppnet {

ovkntp* ovkntptcp_create(std::uint32_t iocp_size) {
    try {
        return new (std::nothrow) ovkntptcp(iocp_size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ovkntptcp::ovkntptcp(std::uint32_t iocp_size) : ovkntp(iocp_size) {}

ovkntptcp::~ovkntptcp() {
    stop();
}

std::shared_ptr<ovksock> ovkntptcp::_make_sock(boost::asio::io_context& ioc, int, int) {
    try {
        return std::make_shared<ovksocktcp>(ioc);
    } catch (const std::exception&) {
        OVK_LOG("new(nothrow) ovksocktcp failed");
        return nullptr;
    }
}

int ovkntptcp::async_accept(std::uint32_t, std::uint32_t) {
    OVK_LOG("unsupport the method");
    return -1;
}

int ovkntptcp::async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize,
                          std::uint32_t buflen, std::uint32_t timeout) {
    if (buf == nullptr && buflen != 0) {
        OVK_LOG("invalid parameter[buf is NULL and buflen is %u]", buflen);
        return -1;
    }
    if (bufsize < buflen) {
        OVK_LOG("invalid parameter[bufsize '%u' is less than buflen '%u']", bufsize, buflen);
        return -1;
    }
    std::uint64_t stamp = 0;
    const auto sock = _begin_operation<ovksocktcp>(session, naNetworkActionWithSend, stamp);
    if (!sock) return -1;
    session->send_timeout = timeout;
    return _launch(
        session, sock, naNetworkActionWithSend, stamp, timeout, buflen, true,
        [this, session, sock, buf, buflen, stamp](bool cancelled) {
            auto done = guard_operation(
                session, [this, session, sock, stamp](const boost::system::error_code& ec, std::size_t) {
                    _sended(session, sock.get(), stamp, ec);
                });
            if (cancelled) return done(aborted_ec, 0);
            boost::asio::async_write(*sock->tcp(), boost::asio::buffer(buf, buflen), std::move(done));
        });
}

void ovkntptcp::_sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp,
                        const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithSend, stamp);
    if (ec) {
        OVK_LOG("async_write failed with <%d: %s>", ec.value(), ec.message().c_str());
        _fail_send(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithSend);
}

namespace {

// The length reset of a receive that does not continue a message.
void _reset_recv_lengths(ovksession* session) {
    session->recv_eof = false;
    if (session->is_recving_more) return;
    if (session->recving_data_mark == 1) {
        session->recv_headlen = 0;
    } else if (session->recving_data_mark == 2) {
        session->recv_bodylen = 0;
    } else {
        session->recv_headlen = 0;
        session->recv_bodylen = 0;
    }
}

}  // namespace

int ovkntptcp::async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                          std::uint32_t recvlen, std::uint32_t timeout) {
    if (buf == nullptr) {
        OVK_LOG("invalid parameter[buf is NULL]");
        return -1;
    }
    if (bufsize < recvlen) {
        OVK_LOG("invalid parameter[bufsize '%u' less than recvlen '%u']", bufsize, recvlen);
        return -1;
    }
    return _start_recv(session, buf, recvlen, recvlen, timeout);
}

int ovkntptcp::async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                               std::uint32_t minlen, std::uint32_t timeout) {
    if (buf == nullptr) {
        OVK_LOG("invalid parameter[buf is NULL]");
        return -1;
    }
    if (minlen > bufsize) {
        OVK_LOG("invalid parameter[minlen '%u' greater than bufsize '%u'", minlen, bufsize);
        return -1;
    }
    return _start_recv(session, buf, bufsize, minlen, timeout);
}

int ovkntptcp::_start_recv(ovksession* session, unsigned char* buf, std::uint32_t size, std::uint32_t minlen,
                           std::uint32_t timeout) {
    std::uint64_t stamp = 0;
    const auto sock = _begin_operation<ovksocktcp>(session, naNetworkActionWithReceive, stamp);
    if (!sock) return -1;
    _reset_recv_lengths(session);
    session->recv_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithReceive, stamp, timeout, minlen, true,
                   [this, session, sock, buf, size, minlen, stamp](bool cancelled) {
                       auto done = guard_operation(
                           session,
                           [this, session, sock, stamp](const boost::system::error_code& ec, std::size_t n) {
                               _received(session, sock.get(), stamp, n, ec);
                           });
                       if (cancelled) return done(aborted_ec, 0);
                       // The read notices a reset or an end itself.
                       sock->unwatch_error();
                       sock->unwatch_end();
                       if (minlen <= 1 && size > 0) {
                           // One read of whatever has arrived: the relay's common case.
                           sock->tcp()->async_read_some(boost::asio::buffer(buf, size), std::move(done));
                       } else {
                           boost::asio::async_read(*sock->tcp(), boost::asio::buffer(buf, size),
                                                   boost::asio::transfer_at_least(minlen), std::move(done));
                       }
                   });
}

void ovkntptcp::_received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::size_t received,
                          const boost::system::error_code& read_ec) {
    _give_flag(session, sock, naNetworkActionWithReceive, stamp);
    // Once a send has taken the peer's reset, the reads that follow find only the end of stream: that end
    // is the reset's, not an orderly one.
    const boost::system::error_code ec = read_ec == boost::asio::error::eof && session->send_reset()
                                             ? boost::asio::error::connection_reset
                                             : read_ec;
    const bool eof_delivered = ec == boost::asio::error::eof && session->deliver_eof;
    if (!ec || eof_delivered) {
        std::uint32_t& length =
            session->recving_data_mark == 2 ? session->recv_bodylen : session->recv_headlen;
        if (session->is_recving_more) {
            length += static_cast<std::uint32_t>(received);
            session->is_recving_more = false;
        } else {
            length = static_cast<std::uint32_t>(received);
        }
        if (eof_delivered) session->recv_eof = true;
    } else {
        OVK_LOG("async_receive failed with <%d: %s>", ec.value(), ec.message().c_str());
        _fail_operation(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithReceive);
}

// --- Splice: socket -> pipe -> socket inside the kernel. ---

namespace {

constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Rounds of one step before a busy splice lets its I/O thread serve the other connections.
constexpr int splice_rounds = 16;

}  // namespace

// One running splice; owned by the handler that runs or waits next, seen weakly by the sockets' splice ends.
struct ovkntptcp::_st_splice {
    // Dropped unfinished, its step unrun: the I/O threads stopped (the pipe may hold bytes), or the source's
    // transport left a shared pool before the splice started, and a sink that lives on gets its half back.
    ~_st_splice() { _splice_abandon(*this); }

    ovksession* from = nullptr;
    ovksession* to = nullptr;
    std::shared_ptr<ovksocktcp> source;
    std::shared_ptr<ovksocktcp> sink;
    ovkntptcp* source_ntp = nullptr;
    ovkntptcp* sink_ntp = nullptr;
    // The two transports' flags in their shared pool: a side whose transport has left it is not touched.
    const std::atomic<bool>* source_live = nullptr;
    const std::atomic<bool>* sink_live = nullptr;
    // Held only while bytes move: given back whenever the pipe is empty and the source has nothing.
    std::unique_ptr<ovkpipepool::pipe> pipe;
    std::uint64_t from_stamp = 0;
    std::uint64_t to_stamp = 0;
    std::uint32_t recv_timeout = 0;
    std::uint32_t send_timeout = 0;
    std::size_t in_pipe = 0;
    std::uint64_t moved = 0;
    // The source gives no more: its end of stream, or its failure (source_ec), once the pipe is drained.
    bool eof = false;
    boost::system::error_code source_ec;
    // The source was reset: its bytes still queued are read until the read reports the reset itself.
    bool source_failed = false;
    // The side whose time-out runs: the sink while bytes wait for it, else the source.
    bool sink_armed = false;
    // This splice has armed a watch on its source (while it waited for the sink).
    bool source_watched = false;
    bool ended = false;
    // The connection cancelled or failed elsewhere (ovksock::splice_source / splice_sink), or -1.
    int gone = -1;
};

template <class Step>
auto ovkntptcp::_splice_guard(const std::shared_ptr<_st_splice>& run, Step step) {
    return [run, step = std::move(step)](auto&&... args) mutable {
        if (!_splice_left(*run)) step(std::forward<decltype(args)>(args)...);
    };
}

bool ovkntptcp::_splice_left(_st_splice& run) {
    if (run.source_live->load(std::memory_order_acquire) && run.sink_live->load(std::memory_order_acquire)) {
        return false;
    }
    _splice_abandon(run);
    return true;
}

int ovkntptcp::async_splice(ovksession* from, ovksession* to, std::uint32_t recv_timeout,
                            std::uint32_t send_timeout) {
    if (from == nullptr || to == nullptr || from == to) {
        OVK_LOG("invalid parameter[from %p, to %p]", static_cast<void*>(from), static_cast<void*>(to));
        return -1;
    }
    auto source = std::dynamic_pointer_cast<ovksocktcp>(from->sock_ptr());
    auto sink = std::dynamic_pointer_cast<ovksocktcp>(to->sock_ptr());
    auto* sink_ntp = sink ? dynamic_cast<ovkntptcp*>(sink->ntp()) : nullptr;
    // The steps run on one I/O thread and touch both connections: one thread must serve both.
    if (!source || sink_ntp == nullptr || &source->io_context() != &sink->io_context()) return splice_refused;
    std::shared_ptr<_st_splice> run;
    try {
        run = std::make_shared<_st_splice>();
    } catch (const std::exception&) {
        return splice_refused;
    }
    // A pool that cannot give a pipe now refuses; the pipe itself is taken once the source has bytes.
    std::unique_ptr<ovkpipepool::pipe> probe = ovkpipepool::instance().take();
    if (!probe) return splice_busy;
    ovkpipepool::instance().give_back(std::move(probe), true);
    if (_take_flag(from, naNetworkActionWithReceive, run->from_stamp) != 0) return -1;
    if (_take_flag(to, naNetworkActionWithSend, run->to_stamp) != 0) {
        from->test_set_async_flag(naNetworkActionWithReceive, run->from_stamp, 0);
        return -1;
    }
    run->from = from;
    run->to = to;
    run->source = std::move(source);
    run->sink = std::move(sink);
    run->source_ntp = this;
    run->sink_ntp = sink_ntp;
    run->source_live = live_flag();
    run->sink_live = sink_ntp->live_flag();
    run->recv_timeout = recv_timeout;
    run->send_timeout = send_timeout;
    from->recv_headlen = 0;
    from->recv_bodylen = 0;
    from->recv_eof = false;
    from->spliced_bytes = 0;
    from->recv_timeout = recv_timeout;
    to->send_timeout = send_timeout;
    to->inc_na_seq();
    to->async_count.fetch_add(1);
    const int rc = _launch(from, run->source, naNetworkActionWithReceive, run->from_stamp, recv_timeout, 1,
                           true, _splice_guard(run, [this, run](bool cancelled) {
                               if (cancelled) return _splice_end(run, ovksock::splice_source, aborted_ec);
                               _splice_start(run);
                           }));
    if (rc != 0) {
        to->async_count.fetch_sub(1);
        to->test_set_async_flag(naNetworkActionWithSend, run->to_stamp, 0);
        // Given back here: the splice record must not give them back once more when it goes.
        run->ended = true;
    }
    return rc;
}

void ovkntptcp::_splice_start(const std::shared_ptr<_st_splice>& run) {
    OVK_ASSERT_RULE(run->source->on_own_thread(), ovksock::io_thread_rule);
    const std::weak_ptr<_st_splice> weak = run;
    run->source->m_splice_end[ovksock::splice_source] = [weak] {
        _splice_gone(weak, ovksock::splice_source);
    };
    run->sink->m_splice_end[ovksock::splice_sink] = [weak] { _splice_gone(weak, ovksock::splice_sink); };
    boost::system::error_code ec;
    run->source->tcp()->non_blocking(true, ec);
    if (ec) return _splice_end(run, ovksock::splice_source, ec);
    run->sink->tcp()->non_blocking(true, ec);
    if (ec) return _splice_end(run, ovksock::splice_sink, ec);
    _splice_step(run);
}

void ovkntptcp::_splice_step(const std::shared_ptr<_st_splice>& run) {
    OVK_ASSERT_RULE(run->source->on_own_thread(), ovksock::io_thread_rule);
    if (run->ended) return;
    _splice_check_ends(*run);
    if (run->gone >= 0) return _splice_end(run, run->gone, aborted_ec);
    if (!run->pipe && !_splice_take_pipe(run)) return;
    for (int round = 0; round < splice_rounds; ++round) {
        boost::system::error_code ec;
        switch (_splice_move(*run, ec)) {
            case _splice_round::moved:
                continue;
            case _splice_round::blocked:
                return _splice_wait(run);
            case _splice_round::drained:
                return _splice_end(run, ovksock::splice_source, run->source_ec);
            case _splice_round::failed:
                return _splice_end(run, ovksock::splice_sink, ec);
        }
    }
    // Still moving: the time-out counts from this progress, not from the direction's start.
    if (!_splice_restamp(run, run->sink_armed)) return;
    _splice_post_step(run, ovksock::splice_source);
}

void ovkntptcp::_splice_post_step(const std::shared_ptr<_st_splice>& run, int side) {
    try {
        boost::asio::post(run->source->io_context(), _splice_guard(run, [this, run] { _splice_step(run); }));
    } catch (const std::exception& e) {
        OVK_LOG("boost::asio::post failed, exception <%s>", e.what());
        _splice_end(run, side, aborted_ec);
    }
}

void ovkntptcp::_splice_check_ends(_st_splice& run) {
    // A connection cancelled, or failed before this splice set its ends up, is gone as well.
    if (run.gone < 0 && (run.sink->cancelled() || run.sink->aborted())) run.gone = ovksock::splice_sink;
    if (run.gone >= 0 && run.gone != ovksock::splice_source) return;
    if (run.source->cancelled()) {
        run.gone = ovksock::splice_source;
    } else if (run.source->aborted()) {
        // The source was reset (seen by its error watch): what it delivered before is still passed on.
        run.gone = -1;
        _splice_source_failed(run);
    }
}

void ovkntptcp::_splice_source_failed(_st_splice& run) {
    run.source_failed = true;
    // The sink is the other end of a reset pair: it gets what is left only while it takes it.
    run.sink->mark_peer_aborted();
}

ovkntptcp::_splice_round ovkntptcp::_splice_move(_st_splice& run, boost::system::error_code& ec) {
    OVK_ASSERT_RULE(run.source->on_own_thread(), ovksock::io_thread_rule);
    bool moved = false;
    const std::size_t capacity = run.pipe->capacity();
    if (!run.eof && run.in_pipe < capacity) {
        const ssize_t n = ::splice(run.source->tcp()->native_handle(), nullptr, run.pipe->write_end(),
                                   nullptr, capacity - run.in_pipe, splice_flags);
        if (n > 0) {
            run.in_pipe += static_cast<std::size_t>(n);
            moved = true;
        } else if (n == 0) {
            run.eof = true;
        } else if (errno == EINTR) {
            moved = true;
        } else if (errno != EAGAIN || run.source_failed) {
            // The bytes the pipe holds already are delivered before the failure is passed on; a reset
            // source that has nothing left is at its end too.
            run.source_ec = errno != EAGAIN
                                ? boost::system::error_code(errno, boost::system::system_category())
                                : boost::system::error_code(boost::asio::error::connection_reset);
            run.eof = true;
            _splice_source_failed(run);
        }
    }
    if (run.in_pipe > 0) {
        const ssize_t n = ::splice(run.pipe->read_end(), nullptr, run.sink->tcp()->native_handle(), nullptr,
                                   run.in_pipe, splice_flags);
        if (n > 0) {
            run.in_pipe -= static_cast<std::size_t>(n);
            run.moved += static_cast<std::uint64_t>(n);
            moved = true;
        } else if (n < 0 && errno == EINTR) {
            moved = true;
        } else if (n < 0 && errno != EAGAIN) {
            ec.assign(errno, boost::system::system_category());
            return _splice_round::failed;
        }
    }
    if (run.eof && run.in_pipe == 0) return _splice_round::drained;
    return moved ? _splice_round::moved : _splice_round::blocked;
}

bool ovkntptcp::_splice_restamp(const std::shared_ptr<_st_splice>& run, bool for_sink) {
    ovksession* const session = for_sink ? run->to : run->from;
    ovksocktcp* const sock = for_sink ? run->sink.get() : run->source.get();
    const int na = for_sink ? naNetworkActionWithSend : naNetworkActionWithReceive;
    std::uint64_t& stamp = for_sink ? run->to_stamp : run->from_stamp;
    const std::uint64_t now = steady_now_ns();
    if (!session->test_set_async_flag(na, stamp, now)) {
        _splice_end(run, for_sink ? ovksock::splice_sink : ovksock::splice_source, aborted_ec);
        return false;
    }
    stamp = now;
    if (for_sink != run->sink_armed) {
        (for_sink ? run->source.get() : run->sink.get())
            ->_disarm(for_sink ? naNetworkActionWithReceive : naNetworkActionWithSend);
        run->sink_armed = for_sink;
    }
    sock->_arm(na, now, for_sink ? run->send_timeout : run->recv_timeout,
               for_sink ? static_cast<std::uint32_t>(run->in_pipe) : 1);
    return true;
}

void ovkntptcp::_splice_wait(const std::shared_ptr<_st_splice>& run) {
    OVK_ASSERT_RULE(run->source->on_own_thread(), ovksock::io_thread_rule);
    // Bytes in the pipe wait for the sink; an empty pipe waits for the source.
    const bool for_sink = run->in_pipe > 0;
    ovksocktcp* const sock = for_sink ? run->sink.get() : run->source.get();
    const int side = for_sink ? ovksock::splice_sink : ovksock::splice_source;
    // The time-out runs from now on the side waited for, as a receive or a send would; the other side's is
    // off meanwhile.
    if (!_splice_restamp(run, for_sink)) return;
    // An idle direction holds no pipe.
    if (!for_sink) ovkpipepool::instance().give_back(std::move(run->pipe), true);
    _splice_watch(*run, for_sink);
    const auto wait = for_sink ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read;
    sock->tcp()->async_wait(
        wait, _splice_guard(run, [this, run, side, for_sink](const boost::system::error_code& ec) {
            if (!for_sink) run->source->m_read_waiting = false;
            if (run->ended) return;
            if (ec && ec != boost::asio::error::operation_aborted) return _splice_end(run, side, ec);
            _splice_step(run);
        }));
}

void ovkntptcp::_splice_watch(_st_splice& run, bool for_sink) {
    // A reset must end the pair even on a connection that nothing else waits on. A wait for readability
    // sees it; so does a watch, armed where no such wait is pending. The source's own watch, once armed,
    // stays for the rest of the splice (no re-arming at every wait of a busy direction); a watch the other
    // direction left is dropped once this direction waits to read, so that an idle tunnel, whose two
    // directions wait to read, keeps none.
    if (for_sink) {
        if (!run.source_watched) run.source_watched = run.source->watch_error();
        return;
    }
    run.source->m_read_waiting = true;
    if (!run.source_watched) run.source->unwatch_error();
    if (!run.sink->m_read_waiting) run.sink->watch_error();
}

bool ovkntptcp::_splice_take_pipe(const std::shared_ptr<_st_splice>& run) {
    run->pipe = ovkpipepool::instance().take();
    if (run->pipe) return true;
    // Every pipe is held (by directions whose sinks read slowly, say): waiting for one could wait for
    // ever, so the direction goes back to its caller, whose buffers take the bytes from here.
    _splice_end(run, ovksock::splice_source, boost::system::error_code());
    return false;
}

void ovkntptcp::_splice_gone(const std::weak_ptr<_st_splice>& weak, int side) {
    const std::shared_ptr<_st_splice> run = weak.lock();
    // One of the two transports is leaving a shared pool, every thread of it parked: the splice ends
    // here, the side that lives on gets its half back.
    if (!run || run->ended || _splice_left(*run)) return;
    if (run->gone < 0) run->gone = side;
    // Ended from its own step, not inside the canceller's; that step looks at both transports again,
    // since either may leave the pool before it runs.
    run->source_ntp->_splice_post_step(run, side);
}

void ovkntptcp::_splice_abandon(_st_splice& run) {
    if (run.ended) return;
    run.ended = true;
    if (run.pipe) ovkpipepool::instance().give_back(std::move(run.pipe), run.in_pipe == 0);
    // Never started: nothing was taken.
    if (run.source_live == nullptr) return;
    if (run.sink_live->load(std::memory_order_acquire)) {
        run.sink->m_splice_end[ovksock::splice_sink] = nullptr;
        _give_flag(run.to, run.sink.get(), naNetworkActionWithSend, run.to_stamp);
        run.sink_ntp->_post_event(run.to, naNetworkActionWithSend);
    }
    if (run.source_live->load(std::memory_order_acquire)) {
        // Its peer is gone: the source's session ends as its receive would on a cancel.
        run.source->m_splice_end[ovksock::splice_source] = nullptr;
        _give_flag(run.from, run.source.get(), naNetworkActionWithReceive, run.from_stamp);
        run.from->spliced_bytes = run.moved;
        _fail_operation(run.from, run.source.get(), aborted_ec);
        run.source_ntp->_post_event(run.from, naNetworkActionWithReceive);
    }
}

void ovkntptcp::_splice_end(const std::shared_ptr<_st_splice>& run, int side,
                            const boost::system::error_code& ec) {
    if (run->ended) return;
    OVK_ASSERT_RULE(run->source->on_own_thread(), ovksock::io_thread_rule);
    run->ended = true;
    run->source->m_splice_end[ovksock::splice_source] = nullptr;
    run->sink->m_splice_end[ovksock::splice_sink] = nullptr;
    if (run->pipe) ovkpipepool::instance().give_back(std::move(run->pipe), run->in_pipe == 0);
    ovksession* const from = run->from;
    ovksession* const to = run->to;
    _give_flag(to, run->sink.get(), naNetworkActionWithSend, run->to_stamp);
    _give_flag(from, run->source.get(), naNetworkActionWithReceive, run->from_stamp);
    from->spliced_bytes = run->moved;
    if (!ec) {
        from->recv_eof = run->eof;
        // Nothing reads a source past its end: a reset after it must still end the other direction.
        if (run->eof) run->source->watch_error();
    } else {
        const bool at_sink = side == ovksock::splice_sink;
        ovksession* const failed = at_sink ? to : from;
        OVK_LOG("splice %s failed with <%d: %s>", at_sink ? "to the sink" : "from the source", ec.value(),
                ec.message().c_str());
        if (at_sink) {
            _fail_send(to, run->sink.get(), ec);
        } else {
            _fail_operation(from, run->source.get(), ec);
        }
        OVK_LOG_FAILED_WITH_SESSION(failed);
    }
    run->sink_ntp->_post_event(to, naNetworkActionWithSend);
    _post_event(from, naNetworkActionWithReceive);
}

int ovkntptcp::async_detect_ssl(ovksession*, std::uint32_t) {
    OVK_LOG("unsupport now");
    return -1;
}

int ovkntptcp::async_handshake(ovksession*, std::uint32_t) {
    OVK_LOG("unsupport now");
    return -1;
}

}  // namespace ovkcppnet
