// The browser-facing proxy module: routing, CONNECT answers, error answers and the browser-to-target relay.
#include "common/common.mr0103s/common_mr0103s.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "common/common.mr0103c/common_mr0103c.h"
#include "common/common.mr0103c/proxy_response_tracker.h"
#include "common/common.mr0103s/proxy_relay.h"
#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkmd/ovkhandover.h"
#include "ovkmd/ovkmd.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntp/ovkntp.h"
#include "ovkresolver/ovkresolver.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"
#include "platform/rule_assert.h"

namespace ovkproduct {

using ovkcppnet::ovksession;

namespace {

// The answer to a CONNECT once the tunnel stands: 45 bytes, no Content-Length.
constexpr char k_connect_answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

int find_child(ovksession* session, ovksession* subse) {
    const std::vector<ovksession*>& children = session->child_session();
    const auto it = std::find(children.begin(), children.end(), subse);
    return it == children.end() ? -1 : static_cast<int>(it - children.begin());
}

// The received bytes, past the receive buffer's head.
const unsigned char* received(ovksession* session) {
    return session->recv_buf() + session->recv_headlen;
}

}  // namespace

ovkcppnet::ovkmodule* common_mr0103s_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4) {
    return new (std::nothrow) common_mr0103s(btp, bsid, text2, note, text4);
}

common_mr0103s::common_mr0103s(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                               const std::string& note, const std::string& text4)
    : ovkcppnet::ovkmodule(btp, bsid, text2, note, text4),
      single_mode(ovkcppbase::ovkenv::get_int("proxy.service.mode") == 1) {}

common_mr0103s::~common_mr0103s() = default;

void common_mr0103s::release(ovksession*) {}

ovksession* common_mr0103s::child(ovksession* session) const {
    const std::vector<ovksession*>& children = session->child_session();
    if (child_index < 0 || static_cast<std::size_t>(child_index) >= children.size()) return nullptr;
    return children[static_cast<std::size_t>(child_index)];
}

int common_mr0103s::process(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    switch (session->na) {
        case ovkcppnet::naNetworkActionWithAccept:
            session->deliver_eof = true;
            return _recv_next_data(session);
        case ovkcppnet::naNetworkActionWithReceive:
            m_off = 0;
            m_seg = 0;
            // A splice that ended because the outgoing side is gone: its close ends this side.
            if (proxy_relay::received(session, child(session), m_recv)) return 0;
            if (session->recv_eof) m_browser_eof = true;
            break;
        case ovkcppnet::naNetworkActionWithWake:
            if (_browser_left(session)) return 0;
            // Whatever the phase and whether or not a receive is in flight, a wake goes on to what this side
            // still owes (a queued answer, a request to route or hand over, an end to take note of): the
            // steps do nothing where nothing is owed, and leave the receive's bytes to its own event.
            break;
        default:
            return 0;
    }
    if (_interacting_with_peer(session) != 0) {
        OVK_LOG("this->_interacting_with_peer failed");
        return -1;
    }
    return 0;
}

void common_mr0103s::_answer_error(ovksession* session, int status, const std::string& why) {
    m_reply = proxy_request_reader::error_response(status, why);
    m_phase_after_reply = phase::closing;
    _drop_request(session);
}

std::string common_mr0103s::_target() const {
    return m_target_host + ":" + std::to_string(m_target_port);
}

void common_mr0103s::_drop_request(ovksession* session) {
    m_off = session->recv_bodylen;
    m_seg = 0;
    m_outbox.clear();
    m_route.reset();
    m_queued.clear();
}

int common_mr0103s::_interacting_with_peer(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    // Once the browser's connection is closing, no answer can reach it: nothing more is sent anywhere for
    // it, and nothing more waits on its behalf.
    if (ovkcppnet::ovkhandover::closing(session)) return 0;
    for (;;) {
        if (!m_reply.empty()) {
            const int rc = _send_reply(session);
            if (rc <= 0) return rc;
            continue;
        }
        if (m_phase == phase::finishing) {
            const int rc = _finish(session);
            if (rc <= 0) return rc;
            continue;
        }
        if (m_phase == phase::discarding) return _discard(session);
        if (m_phase == phase::connecting || m_phase == phase::closing) return 0;

        ovksession* const peer = child(session);
        if (m_phase == phase::relaying && peer == nullptr) {
            // An opaque outgoing side that has gone: the receive in flight (a splice ended by that end)
            // ends this side with its event.
            if (!m_link.tracker && m_recv.receiving) return 0;
            if (!m_link.tracker) {
                OVK_LOG("session->child_session()[%d] is NULL", child_index);
                return -1;
            }
            _outgoing_ended(session);
            continue;
        }
        if (!m_outbox.empty()) {
            const proxy_relay::outcome r =
                _transfer_to_peer(session, peer, reinterpret_cast<const unsigned char*>(m_outbox.data()),
                                  static_cast<std::uint32_t>(m_outbox.size()), false);
            if (r != proxy_relay::outcome::done) return _hold_for_outgoing(session, peer, r);
            m_outbox.clear();
            continue;
        }

        const std::uint32_t len = session->recv_bodylen;
        if (m_seg > 0) {
            const bool whole = m_off + m_seg == len;
            const proxy_relay::outcome r =
                _transfer_to_peer(session, peer, received(session) + m_off, m_seg, whole);
            if (r != proxy_relay::outcome::done) return _hold_for_outgoing(session, peer, r);
            // A whole hand-over took the buffer itself; this side now holds an empty one.
            m_off = whole ? 0 : m_off + m_seg;
            m_seg = 0;
            continue;
        }
        if (!m_route && !m_queued.empty()) {
            m_route = std::move(m_queued.front());
            m_queued.erase(m_queued.begin());
        }
        if (m_route) {
            if (peer != nullptr && !m_route->connect && m_route->host == m_target_host &&
                m_route->port == m_target_port) {
                _forward_head();
                continue;
            }
            return _route_elsewhere(session, peer);
        }
        // The buffer is the receive's while one is in flight: its bytes are taken at its event.
        if (!m_recv.receiving && m_off < len) {
            const int rc =
                single_mode ? _single_proxy_transfer(session) : _multi_proxy_transfer(session, peer);
            if (rc <= 0) return rc;
            continue;
        }
        // Everything received so far is handed over.
        if (m_browser_eof) return _pass_eof(session, peer);
        return m_recv.receiving ? 0 : _recv_next_data(session);
    }
}

int common_mr0103s::_send_reply(ovksession* session) {
    // The proxy's own answer comes after the origin's answers still owed, not in their midst, and only
    // where an answer would begin: when the origin's answer to that request is under way (or through), it
    // goes on to its end instead, and the connection ends after it.
    if (m_link.tracker) {
        if (!m_link.tracker->quiet_or_wait(session, child(session), m_reply_leaves_owed)) return 0;
        if (!m_link.tracker->take_turn(m_reply_leaves_owed)) {
            m_reply.clear();
            m_phase = phase::finishing;
            return 1;
        }
    }
    const proxy_relay::outcome r = proxy_relay::hand_over(
        session, session, [] { return proxy_relay::outcome::done; },
        [&] {
            return proxy_relay::send_copied(session, reinterpret_cast<const unsigned char*>(m_reply.data()),
                                            static_cast<std::uint32_t>(m_reply.size()));
        });
    if (r != proxy_relay::outcome::done) return proxy_relay::hold(session, r);
    m_reply.clear();
    if (m_phase_after_reply) {
        m_phase = *m_phase_after_reply;
        if (m_phase == phase::closing) _end_connection(session);
    }
    return 1;
}

int common_mr0103s::_end_connection(ovksession* session) {
    // Posted even with nothing in flight: a receive, a hold after the browser's end or a watch on the
    // connection from an earlier wait would otherwise keep the session open for good.
    if (!m_close_posted) {
        m_close_posted = true;
        ovkcppnet::ovkmd::post_counted(session, ovkcppnet::naNetworkActionWithClose);
    }
    return 0;
}

int common_mr0103s::_finish(ovksession* session) {
    ovksession* const peer = child(session);
    if (m_link.tracker && !m_link.tracker->quiet_or_wait(session, peer)) return 0;
    if (_closed_with_outgoing(session)) return 0;
    // Every answer owed is through: the outgoing connection ends (it carried a broken request) and so
    // does the browser's, without losing what it was sent to a reset.
    if (!ovkcppnet::ovkhandover::detach_child(session, child_index, false)) {
        ovkcppnet::ovkhandover::retry_later(session);
        return 0;
    }
    _forget_outgoing();
    m_phase = phase::discarding;
    return 1;
}

bool common_mr0103s::_closed_with_outgoing(ovksession* session) {
    if (!m_link.tracker || !m_link.tracker->browser_ends_too()) return false;
    OVK_LOG("'%s:%u' ended and the browser's connection ends with it", m_target_host.c_str(),
            static_cast<unsigned>(m_target_port));
    _forget_outgoing();
    m_reply.clear();
    _drop_request(session);
    m_phase = phase::closing;
    return true;
}

int common_mr0103s::_discard(ovksession* session) {
    _drop_request(session);
    if (m_browser_eof) return _end_connection(session);
    if (!m_send_shut) {
        // The end of stream goes after the answer, not into its midst.
        if (!proxy_relay::ready_or_wait(session, session)) return 0;
        ovkcppnet::ovkhandover::end_sending(session);
        m_send_shut = true;
    }
    return m_recv.receiving ? 0 : _recv_next_data(session);
}

int common_mr0103s::_hold_for_outgoing(ovksession* session, ovksession* peer, proxy_relay::outcome r) {
    // An outgoing session that has failed may end alone (nothing of an answer owed has begun): whether the
    // browser gets a 502 or keeps its connection is known once it has closed, which wakes this side.
    if (r == proxy_relay::outcome::ended && m_link.tracker) {
        ovkcppnet::ovkmd::wait_for_wake(peer, session);
        return 0;
    }
    return proxy_relay::hold(session, r);
}

void common_mr0103s::_forget_outgoing() {
    child_index = -1;
    m_link = {};
}

void common_mr0103s::_outgoing_ended(ovksession* session) {
    // Its end is the browser's too: the browser's connection is closed with it, and nothing more is sent
    // anywhere meanwhile.
    if (_closed_with_outgoing(session)) return;
    const bool unanswered = m_link.tracker->unanswered();
    const std::string why =
        unanswered ? "'" + _target() + "' ended before its answer: " + m_link.tracker->end_reason()
                   : std::string();
    const std::size_t left_behind = m_link.tracker->left_behind_stray_bytes();
    const bool body_cut = m_seg > 0 || m_reader.in_body();
    // As if the origin had closed after its last answer: the requests behind it go on a new connection,
    // the one whose head is still queued for this one among them.
    if (left_behind > 0 && !body_cut && _ask_again(left_behind)) {
        OVK_LOG("'%s:%u' sent bytes past its answers, %zu request(s) asked again", m_target_host.c_str(),
                static_cast<unsigned>(m_target_port), left_behind);
        m_outbox.clear();
        _forget_outgoing();
        m_phase = phase::reading;
        return;
    }
    _forget_outgoing();
    m_phase = phase::reading;
    // Bytes of a request still on their way to it have nobody to go to any more.
    const bool abandoned = !m_outbox.empty() || body_cut;
    if (unanswered) {
        // As for a target that cannot be reached: the browser learns why, and the connection ends.
        OVK_LOG("'%s:%u' ended before its answer, answered 502", m_target_host.c_str(),
                static_cast<unsigned>(m_target_port));
        _answer_error(session, 502, why);
        m_reply_leaves_owed = 0;
        if (abandoned) m_phase_after_reply = phase::discarding;
    } else if (abandoned) {
        OVK_LOG("'%s:%u' ended in the middle of a request, the rest of it is dropped", m_target_host.c_str(),
                static_cast<unsigned>(m_target_port));
        m_phase = phase::discarding;
    } else if (m_browser_eof) {
        // Nothing is owed and the browser sends nothing more: its connection ends cleanly.
        m_phase = phase::closing;
        _end_connection(session);
    }
}

int common_mr0103s::_multi_proxy_transfer(ovksession* session, ovksession* peer) {
    // Every byte goes on to the next proxy as it came; the first one opens the connection to it.
    if (peer == nullptr) {
        const std::string host = ovkcppbase::ovkenv::get_string("remote.proxy.ipaddr");
        const std::uint16_t port = ovkcppbase::ovkenv::get_ushort("remote.proxy.port");
        return _connect(session, host, port);
    }
    m_seg = session->recv_bodylen - m_off;
    return 1;
}

int common_mr0103s::_single_proxy_transfer(ovksession* session) {
    const std::uint32_t len = session->recv_bodylen;
    if (m_reader.upgrade_pending() && !_upgrade_answered(session)) return 0;
    // The origin has agreed to an upgrade: what the browser sends now is the new protocol.
    if (m_link.tracker && !m_reader.tunnelling() && m_link.tracker->tunnelling()) m_reader.start_tunnel();
    if (m_reader.tunnelling()) {
        m_seg = len - m_off;
        return 1;
    }
    const bool in_body = m_reader.in_body();
    proxy_request_reader::result res = m_reader.next(received(session) + m_off, len - m_off);
    switch (res.what) {
        case proxy_request_reader::kind::need_more:
            m_off += static_cast<std::uint32_t>(res.consumed);
            break;
        case proxy_request_reader::kind::body:
        case proxy_request_reader::kind::tunnel:
            m_seg = static_cast<std::uint32_t>(res.consumed);
            break;
        case proxy_request_reader::kind::error:
            OVK_LOG("bad request from '%s:%d', answered %d: %s",
                    session->sock() ? session->sock()->remote_ipaddr.c_str() : "",
                    session->sock() ? static_cast<int>(session->sock()->remote_port.load()) : 0, res.status,
                    res.why.c_str());
            _answer_error(session, res.status, res.why);
            // A request whose body broke off has been forwarded: the answers to the requests before it are
            // waited for, and the proxy answers in place of the origin only if nothing of its answer came.
            m_reply_leaves_owed = in_body ? 1 : 0;
            break;
        case proxy_request_reader::kind::head:
            m_off += static_cast<std::uint32_t>(res.consumed);
            m_route = std::move(res);
            break;
    }
    return 1;
}

bool common_mr0103s::_upgrade_answered(ovksession* session) {
    if (m_link.tracker && !m_link.tracker->tunnelling() &&
        !m_link.tracker->quiet_or_wait(session, child(session)))
        return false;
    // A 101 makes the bytes the new protocol's first ones; any other answer, the next request.
    if (!m_link.tracker || !m_link.tracker->tunnelling()) m_reader.upgrade_refused();
    return true;
}

proxy_relay::outcome common_mr0103s::_check_peer(ovksession* session, ovksession* peer) const {
    if (child(session) != peer) {
        OVK_LOG("session->child_session()[%d] is NULL", child_index);
        return proxy_relay::outcome::failed;
    }
    return proxy_relay::outcome::done;
}

bool common_mr0103s::_opaque() const {
    return m_phase == phase::relaying && (!single_mode || m_reader.tunnelling());
}

proxy_relay::outcome common_mr0103s::_transfer_to_peer(ovksession* session, ovksession* peer,
                                                       const unsigned char* data, std::uint32_t len,
                                                       bool whole) {
    if (peer == nullptr) {
        OVK_LOG("no outgoing session to take %u bytes", static_cast<unsigned>(len));
        return proxy_relay::outcome::failed;
    }
    const auto check = [&] { return _check_peer(session, peer); };
    const auto send = [&] {
        // A whole block goes over without a copy: the buffers are exchanged.
        const int rc = whole ? proxy_relay::send_swapped(session, peer,
                                                         static_cast<std::uint32_t>(data - received(session)))
                             : proxy_relay::send_copied(peer, data, len);
        if (rc != 0) OVK_LOG("this->_transfer_to_peer failed");
        return rc;
    };
    return proxy_relay::hand_over(session, peer, check, send);
}

int common_mr0103s::_recv_next_data(ovksession* session) {
    ovksession* const peer = child(session);
    const int rc = proxy_relay::receive_next(session, peer, _opaque(), m_recv,
                                             [&] { return _check_peer(session, peer); });
    if (rc != 0) {
        OVK_LOG("this->_recv_next_data failed");
        return -1;
    }
    return 0;
}

int common_mr0103s::_connect(ovksession* session, const std::string& host, std::uint16_t port) {
    m_phase = phase::connecting;
    m_target_host = host;
    m_target_port = port;
    ovksession* subse = ovkcppnet::ovknetsrv::create_async_request(
        host, port, "nsid.remote.proxy", "0x01-0x03-c", 2, std::string(), session, true, true,
        [this](ovksession* parent, ovksession* sub) { _onconnect_callback(parent, sub); }, {});
    if (subse == nullptr) {
        OVK_LOG("ovknetsrv::create_async_request failed");
        m_link.tracker.reset();
        m_phase = phase::reading;
        _answer_error(session, 502, "the proxy could not open an outgoing connection");
        return _interacting_with_peer(session);
    }
    const int index = find_child(session, subse);
    if (index < 0 && child_index == -1) {
        OVK_LOG("can not find child session %p", static_cast<void*>(subse));
        return -1;
    }
    if (index >= 0) child_index = index;
    if (!ovkcppbase::ovkresolver::numeric(host)) {
        m_watching_browser = true;
        session->md()->ntp()->watch_end(session);
    }
    return 0;
}

bool common_mr0103s::_browser_left(ovksession* session) {
    if (m_phase != phase::connecting || !m_watching_browser || m_browser_left ||
        !ovkcppnet::ovkntp::peer_ended(session))
        return false;
    OVK_LOG("the browser left while '%s' was looked up", m_target_host.c_str());
    m_browser_left = true;
    _drop_request(session);
    // Its connected callback follows at once and ends this side too.
    if (ovksession* const peer = child(session)) ovkcppnet::ovkmd::abandon(peer);
    return true;
}

void common_mr0103s::_stop_watching_browser(ovksession* session) {
    if (!m_watching_browser) return;
    m_watching_browser = false;
    session->md()->ntp()->unwatch_end(session);
}

void common_mr0103s::_onconnect_callback(ovksession* session, ovksession* subse) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    // The callback may run before the request's caller has stored the index: find it here as well.
    if (child_index < 0) child_index = find_child(session, subse);
    m_phase = phase::reading;
    _stop_watching_browser(session);
    if (m_browser_left) {
        // Nobody waits for the answer: the outgoing session ends with its connect event (failed here if it
        // got through meanwhile), and the browser's side ends without a word.
        ovkcppnet::ovkhandover::detach_child(session, child_index, true);
        _forget_outgoing();
        subse->fail();
        m_phase = phase::closing;
        _end_connection(session);
        return;
    }
    if (subse->errcode.load() != 0) {
        const std::string err = subse->errstr();
        OVK_LOG("subse failed <%d: %s>", subse->errcode.load(), err.c_str());
        // The failed outgoing session ends alone; the browser gets an answer saying why, in either mode:
        // nothing has been relayed yet, so the answer cannot break into another one.
        ovkcppnet::ovkhandover::detach_child(session, child_index, true);
        _forget_outgoing();
        // A time-out (the connect's, or no answer from the system's resolver in time) says which.
        _answer_error(session, subse->errcode.load() == ovksession::timeout_errcode ? 504 : 502, err);
    } else if (single_mode && _connected_to_own_listener(session, subse)) {
        OVK_LOG("refused request to the proxy's own address '%s:%u'", m_target_host.c_str(),
                static_cast<unsigned>(m_target_port));
        ovkcppnet::ovkhandover::detach_child(session, child_index, true);
        _forget_outgoing();
        // Ends the looped connection too (and with it the session our own listener accepted for it).
        subse->fail();
        _answer_error(session, 508, "'" + _target() + "' is this proxy's own address");
    } else {
        m_phase = phase::relaying;
        if (single_mode && m_connect_request) m_reply = k_connect_answer;
        if (m_link.tracker) _track_answers_on(subse);
    }
    if (_interacting_with_peer(session) != 0) {
        OVK_LOG("this->_interacting_with_peer failed");
        session->fail();
    }
}

bool common_mr0103s::_ask_again(std::size_t unanswered) {
    if (unanswered > m_link.forwarded.size()) return false;
    const auto first = m_link.forwarded.end() - static_cast<std::ptrdiff_t>(unanswered);
    if (!std::all_of(first, m_link.forwarded.end(), [](const auto& f) { return f.has_value(); }))
        return false;
    std::vector<proxy_request_reader::result> again;
    for (auto it = first; it != m_link.forwarded.end(); ++it) again.push_back(std::move(**it));
    if (m_route) again.push_back(std::move(*m_route));
    m_route.reset();
    std::move(m_queued.begin(), m_queued.end(), std::back_inserter(again));
    m_queued = std::move(again);
    return true;
}

void common_mr0103s::_forward_head() {
    m_link.tracker->expect(m_route->method, m_route->upgrade);
    m_link.forwarded.push_back(m_route->repeatable ? m_route : std::nullopt);
    // Only the requests whose answers may still be owed are kept.
    if (m_link.forwarded.size() > m_link.tracker->outstanding())
        m_link.forwarded.erase(
            m_link.forwarded.begin(),
            m_link.forwarded.end() - static_cast<std::ptrdiff_t>(m_link.tracker->outstanding()));
    m_outbox = std::move(m_route->head);
    m_route.reset();
}

int common_mr0103s::_route_elsewhere(ovksession* session, ovksession* peer) {
    if (ovkcppnet::ovkhandover::closing(session)) return 0;
    // Only once every answer owed on this connection has reached the browser, so that answers keep the
    // order of their requests and none is cut off.
    if (m_link.tracker && !m_link.tracker->quiet_or_wait(session, peer)) return 0;
    // An end that was the browser's too (the browser's close is on its way): the request goes nowhere.
    if (_closed_with_outgoing(session)) return 0;
    // The old outgoing session ends on its own, the browser's connection stays.
    if (peer != nullptr && !ovkcppnet::ovkhandover::detach_child(session, child_index, false)) {
        ovkcppnet::ovkhandover::retry_later(session);
        return 0;
    }
    _forget_outgoing();
    m_connect_request = m_route->connect;
    const std::string host = m_route->host;
    const std::uint16_t port = m_route->port;
    OVK_LOG("%s to '%s:%u'", m_route->method.c_str(), host.c_str(), static_cast<unsigned>(port));
    if (m_connect_request) {
        m_route.reset();
    } else {
        m_link.tracker = std::make_shared<proxy_response_tracker>();
        _forward_head();
    }
    return _connect(session, host, port);
}

void common_mr0103s::_track_answers_on(ovksession* subse) {
    // The outgoing session's module is made here, before its first event, so that it follows the answers
    // from the first byte; its connect event then finds it in place.
    auto* outgoing = dynamic_cast<common_mr0103c*>(ovkcppnet::ovkhandover::module_now(subse));
    if (outgoing != nullptr) {
        outgoing->track_answers(subse, m_link.tracker);
    } else {
        // Nobody would follow them: the requests go on without waiting for answers.
        m_link.tracker.reset();
    }
}

bool common_mr0103s::_connected_to_own_listener(ovksession* session, ovksession* subse) {
    // The address actually reached, not the name asked for: "localhost" and friends reach it too.
    if (session->sock() == nullptr || subse->sock() == nullptr) return false;
    boost::system::error_code ec;
    const auto reached = subse->sock()->lowest_layer().remote_endpoint(ec);
    if (ec) return false;
    const auto listener = session->sock()->lowest_layer().local_endpoint(ec);
    return !ec && reached == listener;
}

int common_mr0103s::_pass_eof(ovksession* session, ovksession* peer) {
    // Nothing to pass the end on to, or the pair is closing: this side simply ends.
    if (m_link.eof_passed || peer == nullptr || m_phase != phase::relaying ||
        ovkcppnet::ovkhandover::closing(session))
        return 0;
    const proxy_relay::outcome r = proxy_relay::hand_over(
        session, peer,
        [&] { return child(session) == peer ? proxy_relay::outcome::done : proxy_relay::outcome::ended; },
        [&] {
            // The answer may still flow the other way: the pair ends once that direction has ended too.
            ovkcppnet::ovkhandover::end_direction(session, peer);
            return 0;
        });
    if (r != proxy_relay::outcome::done) return proxy_relay::hold(session, r);
    m_link.eof_passed = true;
    return 0;
}

}  // namespace ovkproduct
