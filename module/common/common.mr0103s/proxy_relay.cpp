// Hand-over of relayed bytes between the browser session and its outgoing session.
#include "common/common.mr0103s/proxy_relay.h"

#include <cstring>
#include <utility>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmd.h"
#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"

namespace ovkproduct {

using ovkcppnet::ovksession;

bool proxy_relay::ready_or_wait(ovksession* target, ovksession* waiter) {
    OVK_ASSERT_RULE(waiter->held_here(), ovkcppnet::ovksession::held_rule);
    // A nonzero result from wait_for_send means target is still sending and waiter is now queued
    // for its completion.
    return !ovkcppnet::ovkmd::wait_for_send(target, waiter);
}

int proxy_relay::send_swapped(ovksession* session, ovksession* target, std::uint32_t offset) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    // The block is described from offset on. With recv_bodylen 100 and offset 30, it goes over
    // with recv_headlen 30 and recv_bodylen 70.
    session->recv_headlen = offset;
    session->recv_bodylen -= offset;
    session->swap_recv_with_send_of(target);
    // The block that comes back held target's last send; it is free now and receives from its start.
    session->recv_headlen = 0;
    session->recv_bodylen = 0;
    // On failure, session's receive block has already been emptied.
    if (target->md()->btp()->async_send_body(target) != 0) {
        OVK_LOG("peerse->md()->btp()->async_send_body failed");
        return -1;
    }
    return 0;
}

int proxy_relay::send_copied(ovksession* target, const unsigned char* data, std::uint32_t len) {
    // There is no head part, so all len bytes go out as the body.
    target->send_headlen = 0;
    if (target->set_send_body(data, len, len) != 0) {
        OVK_LOG("session->set_send_body failed");
        return -1;
    }
    if (target->md()->btp()->async_send_body(target) != 0) {
        OVK_LOG("session->md()->btp()->async_send_body failed");
        return -1;
    }
    return 0;
}

int proxy_relay::start_splice(ovksession* session, ovksession* target, outcome& not_started) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    ovkcppnet::ovkntp* ntp = session->md()->btp()->ntp();
    const int rc =
        ntp->async_splice(session, target, ntp->recv_timeout, target->md()->btp()->ntp()->send_timeout);
    // A refused or busy splice is reported through not_started, so that splice returns it in place
    // of done.
    if (rc == ovkcppnet::ovkntp::splice_refused) not_started = outcome::refused;
    if (rc == ovkcppnet::ovkntp::splice_busy) not_started = outcome::deferred;
    if (rc < 0) {
        OVK_LOG("session->md()->btp()->ntp()->async_splice failed");
        return -1;
    }
    return 0;
}

int proxy_relay::hold(ovksession* session, outcome r) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    if (r == outcome::failed) return -1;
    // Only a busy target queues session for a retry. Waiting and ended return 0 with nothing done.
    if (r == outcome::busy) ovkcppnet::ovkhandover::retry_later(session);
    return 0;
}

int proxy_relay::receive(ovksession* session, std::string_view kept) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    if (!kept.empty()) {
        // Kept bytes must leave room for the receive's byte. With a capacity of 4096, keeping 4096
        // bytes is refused.
        if (kept.size() >= session->recv_capacity()) {
            OVK_LOG("no room behind %zu bytes kept", kept.size());
            return -1;
        }
        std::memcpy(session->recv_buf(), kept.data(), kept.size());
    }
    // recv_headlen counts the kept bytes as already received, so new bytes land behind them.
    session->recv_headlen = static_cast<std::uint32_t>(kept.size());
    session->recv_bodylen = 0;
    if (session->md()->btp()->async_recv_some(session, 1) != 0) {
        OVK_LOG("session->md()->btp()->async_recv_some failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
