// The outgoing proxy module: the target-to-browser relay.
#include "common/common.mr0103c/common_mr0103c.h"

#include <new>

#include "common/common.mr0103c/proxy_response_tracker.h"
#include "common/common.mr0103s/proxy_relay.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkmd/ovkhandover.h"
#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"
#include "platform/rule_assert.h"

namespace ovkproduct {

using ovkcppnet::ovksession;

ovkcppnet::ovkmodule* common_mr0103c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4) {
    return new (std::nothrow) common_mr0103c(btp, bsid, text2, note, text4);
}

common_mr0103c::common_mr0103c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                               const std::string& note, const std::string& text4)
    : ovkcppnet::ovkmodule(btp, bsid, text2, note, text4),
      single_mode(ovkcppbase::ovkenv::get_int("proxy.service.mode") == 1) {}

common_mr0103c::~common_mr0103c() = default;

void common_mr0103c::track_answers(ovksession* session, std::shared_ptr<proxy_response_tracker> tracker) {
    m_tracker = std::move(tracker);
    // Nothing of an answer has come: an end before this session's first step (its connect failing under a
    // send, say) is its own, and the browser side answers for it.
    ovkcppnet::ovkmd::end_alone(session, true);
}

void common_mr0103c::release(ovksession* session) {
    // The browser side may be waiting for answers that will never come now; the end is the browser's too
    // unless this session was last said to end alone.
    if (m_tracker) m_tracker->end(session, !session->ends_alone.load());
}

int common_mr0103c::process(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    if (single_mode) {
        if (_single_proxy_transfer(session) != 0) {
            OVK_LOG("this->_single_proxy_transfer failed");
            return -1;
        }
        return 0;
    }
    if (_multi_proxy_transfer(session) != 0) {
        OVK_LOG("this->_multi_proxy_transfer failed");
        return -1;
    }
    return 0;
}

int common_mr0103c::_single_proxy_transfer(ovksession* session) {
    return _transfer(session);
}

int common_mr0103c::_multi_proxy_transfer(ovksession* session) {
    return _transfer(session);
}

int common_mr0103c::_transfer(ovksession* session) {
    switch (session->na) {
        case ovkcppnet::naNetworkActionWithConnect:
            session->deliver_eof = true;
            return _recv_next_data(session);
        case ovkcppnet::naNetworkActionWithReceive:
            // A splice that ended because the browser side is gone: its close ends this session.
            if (proxy_relay::received(session, session->parent_session, m_recv)) return 0;
            if (session->recv_eof) {
                m_target_eof = true;
            } else if (m_tracker) {
                // These bytes are the browser's: an end of the origin before they are through is its too.
                ovkcppnet::ovkmd::end_alone(session, false);
                // The bytes held back at the last receive open the buffer, ahead of the new ones.
                session->recv_bodylen += session->recv_headlen;
                session->recv_headlen = 0;
                const proxy_response_tracker::taken t =
                    m_tracker->follow(session->recv_buf(), session->recv_bodylen);
                // What came past the answers goes nowhere.
                session->recv_bodylen = static_cast<std::uint32_t>(t.passed);
                m_unfollowable = t.last;
            }
            break;
        case ovkcppnet::naNetworkActionWithWake:
            if (m_recv.receiving) return 0;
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

int common_mr0103c::_interacting_with_peer(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    if (m_eof_passed) return 0;
    ovksession* peer = session->parent_session;
    if (peer == nullptr) {
        OVK_LOG("session->parent_session is NULL");
        return -1;
    }
    if (session->recv_bodylen != 0 || m_target_eof) {
        const bool eof = session->recv_bodylen == 0;
        // The origin ended before its answer: this session simply ends, and the browser side answers.
        if (eof && m_tracker && m_tracker->unanswered()) return 0;
        const auto check = [&] {
            if (session->parent_session == peer) return proxy_relay::outcome::done;
            OVK_LOG("session->parent_session is NULL");
            return proxy_relay::outcome::failed;
        };
        const auto step = [&] {
            if (!eof) return proxy_relay::send_swapped(session, peer, 0);
            // The target has finished sending and the browser has everything: pass the end on. From
            // here the two end together.
            ovkcppnet::ovkmd::end_alone(session, false);
            ovkcppnet::ovkhandover::end_direction(session, peer);
            return 0;
        };
        const proxy_relay::outcome r = proxy_relay::hand_over(session, peer, check, step);
        if (r != proxy_relay::outcome::done) return proxy_relay::hold(session, r);
        if (eof) {
            m_eof_passed = true;
            if (m_tracker) m_tracker->end(session, true);
            return 0;
        }
        if (m_tracker) m_tracker->settle(session);
        if (m_unfollowable) return _end_unfollowable(session);
        // The browser side has failed: stop reading and let its close end this session.
        if (peer->errcode.load() != 0) return 0;
        // The end of stream follows once the browser has taken these bytes.
        if (m_target_eof) return _interacting_with_peer(session);
    }
    if (m_unfollowable) return _end_unfollowable(session);
    return _recv_next_data(session);
}

int common_mr0103c::_end_unfollowable(ovksession* session) {
    // With no answer under way the connection simply ends here, as if the origin had closed after its last
    // answer: the browser's connection stays. Otherwise the browser's ends with it.
    const bool alone = !m_tracker->end_passes_on();
    ovkcppnet::ovkmd::end_alone(session, alone);
    OVK_LOG("'%s:%d' sent %s, its connection ends",
            session->sock() ? session->sock()->remote_ipaddr.c_str() : "",
            session->sock() ? static_cast<int>(session->sock()->remote_port.load()) : 0,
            alone ? "bytes past its answers" : "an answer that cannot be followed");
    return alone ? 0 : -1;
}

int common_mr0103c::_recv_next_data(ovksession* session) {
    ovksession* const peer = session->parent_session;
    // Opaque: every byte in multi-level mode; in single-level mode a tunnel, or a stream the origin has
    // switched to another protocol, or answers nobody follows.
    const bool opaque = !single_mode || !m_tracker || m_tracker->tunnelling();
    // Everything received is handed over: whether an end of the origin is the browser's depends on the
    // answers followed so far.
    if (m_tracker) ovkcppnet::ovkmd::end_alone(session, !m_tracker->end_passes_on());
    const std::string held = m_tracker ? m_tracker->held_back() : std::string();
    const auto check = [&] {
        if (session->parent_session == peer) return proxy_relay::outcome::done;
        OVK_LOG("session->parent_session is NULL");
        return proxy_relay::outcome::failed;
    };
    const int rc = proxy_relay::receive_next(session, peer, opaque, m_recv, check, held);
    if (rc != 0) {
        OVK_LOG("this->_recv_next_data failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
