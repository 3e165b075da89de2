// The socket object base: cancel, shutdown, close and the per-connection time-out timer.
#include "ovksocktcp/ovksock.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <limits>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkiocp/ovkiocp.h"
#include "ovkntp/ovkntp.h"
#include "ovkntp/ovktimeout.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

ovksock::ovksock(boost::asio::io_context& ioc) : m_ioc(ioc), m_timer(ioc) {}

ovksock::~ovksock() = default;

bool ovksock::on_own_thread() const {
    return ovkiocp::owns(m_ioc);
}

bool ovksock::_cancel_stream() {
    boost::system::error_code ec;
    lowest_layer().cancel(ec);
    return !ec;
}

void ovksock::_cancel_now() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (lowest_layer().is_open() && !_cancel_stream()) {
        ovkcppbase::ovkdbglog::current()->save();
        close();
    }
    unwatch_end();
    if (m_resolve_abort) {
        std::function<void()> abort = std::move(m_resolve_abort);
        m_resolve_abort = nullptr;
        abort();
    }
    _end_splices();
}

void ovksock::_end_splices() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    for (std::function<void()>& slot : m_splice_end) {
        if (!slot) continue;
        std::function<void()> end = std::move(slot);
        slot = nullptr;
        end();
    }
}

void ovksock::cancel() {
    m_cancelled.store(true);
    boost::asio::post(m_ioc, [self = shared_from_this()] { self->_cancel_now(); });
}

bool ovksock::watch_error(std::function<void()> done) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    // A cancelled connection has no operation left to end a watch: it would hold its session until the close.
    if (m_released || aborted() || cancelled() || !lowest_layer().is_open()) return false;
    if (m_watching) {
        if (done && m_watch_done) return false;
        if (done) m_watch_done = std::move(done);
        return true;
    }
    if (_has_failed()) {
        // The reset came while nobody waited: no new readiness edge would report it.
        boost::asio::post(m_ioc, [self = shared_from_this(), done = std::move(done)] {
            self->_error_seen();
            if (done) done();
        });
        return true;
    }
    m_watching = true;
    m_watch_done = std::move(done);
    lowest_layer().async_wait(
        boost::asio::socket_base::wait_error,
        boost::asio::bind_cancellation_slot(
            m_watch_cancel.slot(),
            [self = shared_from_this()](const boost::system::error_code& ec) { self->_watch_ended(ec); }));
    return true;
}

void ovksock::_watch_ended(const boost::system::error_code& ec) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    m_watching = false;
    std::function<void()> done = std::move(m_watch_done);
    m_watch_done = nullptr;
    // A hang-up without an error is a clean end of both directions.
    if (!ec && _has_failed()) _error_seen();
    if (done) done();
}

void ovksock::unwatch_error() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (m_watching) m_watch_cancel.emit(boost::asio::cancellation_type::total);
}

bool ovksock::watch_end(std::function<void()> done) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (m_released || m_end_watch_done || !lowest_layer().is_open()) return false;
    m_end_watch_done = std::move(done);
    lowest_layer().async_wait(
        boost::asio::socket_base::wait_read,
        boost::asio::bind_cancellation_slot(
            m_end_watch_cancel.slot(),
            [self = shared_from_this()](const boost::system::error_code&) { self->_end_watch_ended(); }));
    return true;
}

void ovksock::_end_watch_ended() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    m_end_watch_cancel.slot().clear();
    std::function<void()> done = std::move(m_end_watch_done);
    m_end_watch_done = nullptr;
    done();
}

void ovksock::unwatch_end() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (m_end_watch_done) m_end_watch_cancel.emit(boost::asio::cancellation_type::total);
}

bool ovksock::peer_ended() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (!lowest_layer().is_open()) return true;
    char next = 0;
    const ssize_t n = ::recv(lowest_layer().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
    if (n < 0) _error_seen();
    return true;
}

bool ovksock::_has_failed() {
    pollfd p{lowest_layer().native_handle(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

void ovksock::_error_seen() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (m_released) return;
    mark_abort();
    _end_splices();
}

void ovksock::_abort_after_timeout() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    m_abort.store(true);
    m_cancelled.store(true);
    _cancel_now();
}

int ovksock::shutdown(int how) {
    boost::asio::socket_base::shutdown_type type;
    if (how == 1) {
        type = boost::asio::socket_base::shutdown_send;
    } else if (how == 2) {
        type = boost::asio::socket_base::shutdown_receive;
    } else {
        return -1;
    }
    if (m_ioc.get_executor().running_in_this_thread()) {
        boost::system::error_code ec;
        lowest_layer().shutdown(type, ec);
        return ec ? -1 : 0;
    }
    boost::asio::post(m_ioc, [self = shared_from_this(), type] {
        boost::system::error_code ec;
        self->lowest_layer().shutdown(type, ec);
        if (ec) OVK_LOG("lowest_layer().shutdown failed <%d: %s>", ec.value(), ec.message().c_str());
    });
    return 0;
}

void ovksock::close() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    _close_socket();
}

void ovksock::_close_socket() {
    boost::system::error_code ec;
    lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
    lowest_layer().close(ec);
}

void ovksock::_arm(int na, std::uint64_t stamp, std::uint32_t seconds, std::uint32_t bytes) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    _st_op& op = m_ops[na];
    op.stamp = stamp;
    op.seconds = seconds;
    op.bytes = bytes;
    op.deadline = stamp + static_cast<std::uint64_t>(seconds) * 1000000000ULL;
    // The timer is lazy: an operation that completes leaves it armed, and a wake-up before the earliest
    // pending deadline only re-arms it. Most operations therefore cost no timer call at all.
    if (!m_timer_armed || op.deadline < m_timer_expiry) _start_timer(op.deadline);
}

void ovksock::_start_timer(std::uint64_t deadline) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    m_timer_armed = true;
    m_timer_expiry = deadline;
    const std::uint32_t gen = ++m_timer_gen;
    const auto when = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadline)));
    m_timer.expires_at(when);
    m_timer.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code&) { self->_on_timer(gen); });
}

void ovksock::_on_timer(std::uint32_t gen) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    if (gen != m_timer_gen || m_released) return;
    m_timer_armed = false;
    const std::uint64_t now = steady_now_ns();
    std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
    for (int na = 0; na < op_count; ++na) {
        _st_op& op = m_ops[na];
        if (op.stamp == 0) continue;
        if (op.deadline <= now) {
            const _st_op fired = op;
            op.stamp = 0;
            _fire(na, fired);
        } else if (op.deadline < next) {
            next = op.deadline;
        }
    }
    if (next != std::numeric_limits<std::uint64_t>::max() && !m_released && !m_timer_armed)
        _start_timer(next);
}

void ovksock::_fire(int na, const _st_op& op) {
    switch (na) {
        case naNetworkActionWithConnect:
            _connect_timeout(m_ntp, m_session, this, op.stamp, op.seconds);
            break;
        case naNetworkActionWithSend:
            _send_timeout(m_ntp, m_session, this, op.stamp, op.seconds, op.bytes);
            break;
        case naNetworkActionWithReceive:
            _recv_timeout(m_ntp, m_session, this, op.stamp, op.seconds, op.bytes);
            break;
        case naNetworkActionWithHandshake:
            _handshake_timeout(m_ntp, m_session, this, op.stamp, op.seconds);
            break;
        case naNetworkActionWithDetectSsl:
            _detect_ssl_timeout(m_ntp, m_session, this, op.stamp, op.seconds);
            break;
        default:
            break;
    }
}

void ovksock::release(bool abort, bool io_running) {
    // Read now: the transport may be gone by the time a drain runs.
    m_drain_limit_ms = m_ntp != nullptr ? static_cast<std::uint64_t>(m_ntp->send_timeout) * 1000 : 0;
    if (io_running) {
        boost::asio::post(m_ioc, [self = shared_from_this(), abort] { self->_close_now(abort); });
    } else {
        // Nothing would poll a drain: a connection that was to reset after one resets now.
        _close_now(abort || peer_aborted());
    }
}

void ovksock::_close_now(bool abort) {
    // A transport that left a shared pool closed it already, while the pool was parked.
    if (m_released) return;
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    m_released = true;
    m_resolve_abort = nullptr;
    m_splice_end[splice_source] = nullptr;
    m_splice_end[splice_sink] = nullptr;
    boost::system::error_code ec;
    m_timer.cancel(ec);
    boost::asio::ip::tcp::socket& s = lowest_layer();
    if (!s.is_open()) return;
    if (abort || m_abort.load()) return _reset_now();
    if (peer_aborted()) return _start_drain();
    // Graceful: FIN after the data already queued, and read away what the peer sent unasked, since
    // closing with unread data would reset the connection instead.
    s.shutdown(boost::asio::socket_base::shutdown_send, ec);
    char sink[16384];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(s.native_handle(), sink, sizeof(sink), MSG_DONTWAIT);
        if (n <= 0) break;
    }
    s.close(ec);
}

void ovksock::_reset_now() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    boost::system::error_code ec;
    // A drain's next look has nothing left to look at.
    m_timer.cancel(ec);
    boost::asio::ip::tcp::socket& s = lowest_layer();
    s.set_option(boost::asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

void ovksock::_start_drain() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    _reset_after_drain(static_cast<std::size_t>(-1), steady_now_ns(), drain_poll_first_ms);
    if (lowest_layer().is_open()) _end_drain_at_reset();
}

void ovksock::_end_drain_at_reset() {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    // Woken by an error or a hang-up, not by the bytes a peer may still send: its reset ends the drain the
    // moment it arrives rather than at the next look.
    lowest_layer().async_wait(boost::asio::socket_base::wait_error,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  if (ec || !self->lowest_layer().is_open()) return;
                                  if (self->_peer_gone()) return self->_reset_now();
                                  self->_end_drain_at_reset();
                              });
}

bool ovksock::_peer_gone() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(lowest_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
    return info.tcpi_state == TCP_CLOSE;
}

void ovksock::_reset_after_drain(std::size_t unsent, std::uint64_t idle_since, std::uint32_t pause_ms) {
    OVK_ASSERT_RULE(on_own_thread(), io_thread_rule);
    // Ended already, by the peer's reset.
    if (!lowest_layer().is_open()) return;
    // Bytes sent but not yet acknowledged count too: a reset would drop them from the retransmit queue. A
    // connection the peer has reset keeps counting the bytes it will never deliver, so its state comes first.
    int queued = 0;
    if (_peer_gone() || ::ioctl(lowest_layer().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0)
        return _reset_now();
    const std::uint64_t now = steady_now_ns();
    if (static_cast<std::size_t>(queued) < unsent) {
        // The peer takes bytes: look again soon, since it may be through any moment.
        idle_since = now;
        pause_ms = drain_poll_first_ms;
    } else {
        pause_ms = std::min(pause_ms * 2, drain_poll_max_ms);
    }
    if (now - idle_since >= m_drain_limit_ms * 1000000ULL) return _reset_now();
    m_timer.expires_after(std::chrono::milliseconds(pause_ms));
    m_timer.async_wait(
        [self = shared_from_this(), queued, idle_since, pause_ms](const boost::system::error_code&) {
            self->_reset_after_drain(static_cast<std::size_t>(queued), idle_since, pause_ms);
        });
}

}  // namespace ovkcppnet
