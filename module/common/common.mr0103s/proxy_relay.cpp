// Hand-over of relayed bytes between the browser session and its outgoing session.
#include "common/common.mr0103s/proxy_relay.h"

#include <utility>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"

namespace ovkproduct {

using ovkcppnet::naNetworkActionWithClose;
using ovkcppnet::naNetworkActionWithReceive;
using ovkcppnet::naNetworkActionWithSend;
using ovkcppnet::ovksession;

bool proxy_relay::lock(ovksession* target) {
    bool idle = false;
    return target->is_interacting.compare_exchange_strong(idle, true);
}

void proxy_relay::unlock(ovksession* target) { target->is_interacting.store(false); }

bool proxy_relay::ready_or_wait(ovksession* target, std::uint64_t waiter_bit, ovksession* waiter) {
    if (!target->test_async_flag(naNetworkActionWithSend)) return true;
    const bool holds_count = waiter_bit == waiter_peer;
    if (holds_count) waiter->async_count.fetch_add(1);
    target->user_values[waiter_slot].fetch_or(waiter_bit);
    // The send may have completed between the test and the registration; then its completion may already
    // have looked for waiters, so take the registration back and go on at once.
    if (target->test_async_flag(naNetworkActionWithSend)) return false;
    const std::uint64_t before = target->user_values[waiter_slot].fetch_and(~waiter_bit);
    // When the completion took the bit first, it has posted (or will post) a wake-up: wait for that one.
    if ((before & waiter_bit) == 0) return false;
    if (holds_count) waiter->async_count.fetch_sub(1);
    return true;
}

int proxy_relay::send_swapped(ovksession* session, ovksession* target, std::uint32_t offset) {
    session->recv_headlen = offset;
    session->recv_bodylen -= offset;
    session->swap_recv_with_send_of(target);
    // The block that comes back held target's last send; it is free now and receives from its start.
    session->recv_headlen = 0;
    session->recv_bodylen = 0;
    if (target->md()->btp()->async_send_body(target) != 0) {
        OVK_LOG("peerse->md()->btp()->async_send_body failed");
        return -1;
    }
    return 0;
}

int proxy_relay::send_copied(ovksession* target, const unsigned char* data, std::uint32_t len) {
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

void proxy_relay::wake_waiters(ovksession* session, ovksession* peer) {
    const std::uint64_t waiting = session->user_values[waiter_slot].exchange(0);
    if ((waiting & waiter_self) != 0) post(session);
    if ((waiting & waiter_peer) != 0 && peer != nullptr) peer->md()->post(peer, naNetworkActionWithReceive);
}

void proxy_relay::wake_peer_on_release(ovksession* session, ovksession* peer) {
    const std::uint64_t waiting = session->user_values[waiter_slot].fetch_and(~waiter_peer);
    if ((waiting & waiter_peer) != 0 && peer != nullptr) peer->md()->post(peer, naNetworkActionWithReceive);
}

void proxy_relay::post(ovksession* session) {
    session->async_count.fetch_add(1);
    session->md()->post(session, naNetworkActionWithReceive);
}

void proxy_relay::post_later(ovksession* session) {
    session->async_count.fetch_add(1);
    session->md()->post_delayed(session, naNetworkActionWithReceive, ovkcppnet::ovkmd::circle_sleep());
}

int proxy_relay::receive(ovksession* session) {
    session->recv_headlen = 0;
    session->recv_bodylen = 0;
    if (session->md()->btp()->async_recv_some(session, 1) != 0) {
        OVK_LOG("session->md()->btp()->async_recv_some failed");
        return -1;
    }
    return 0;
}

bool proxy_relay::detach_child(ovksession* parent, int child_index, bool child_held) {
    std::vector<ovksession*>& children = parent->child_session();
    if (child_index < 0 || static_cast<std::size_t>(child_index) >= children.size()) return true;
    ovksession* child = children[static_cast<std::size_t>(child_index)];
    if (child == nullptr) return true;
    if (!child_held) {
        bool idle = false;
        if (!child->is_busy.compare_exchange_strong(idle, true)) return false;
    }
    // A child waiting for the parent's send would otherwise wait for ever: wake it into its close.
    const std::uint64_t waiting = parent->user_values[waiter_slot].fetch_and(~waiter_peer);
    if ((waiting & waiter_peer) != 0) child->md()->post(child, naNetworkActionWithReceive);
    if (child->pclosec) parent->child_session_count.fetch_sub(1);
    child->pclosec = false;
    child->parent_session = nullptr;
    children[static_cast<std::size_t>(child_index)] = nullptr;
    if (!child_held) {
        child->async_count.fetch_add(1);
        child->md()->post(child, naNetworkActionWithClose);
        ovkcppnet::release_busy(child);
    }
    return true;
}

}  // namespace ovkproduct
