// Hand-over of relayed bytes between the browser session and its outgoing session.
#include "common/common.mr0103s/proxy_relay.h"

#include <utility>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmd.h"
#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"

namespace ovkproduct {

using ovkcppnet::ovksession;

bool proxy_relay::lock(ovksession* target) {
    bool idle = false;
    return target->is_interacting.compare_exchange_strong(idle, true);
}

void proxy_relay::unlock(ovksession* target) {
    target->is_interacting.store(false);
}

bool proxy_relay::ready_or_wait(ovksession* target, ovksession* waiter) {
    return !ovkcppnet::ovkmd::wait_for_send(target, waiter);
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

int proxy_relay::start_splice(ovksession* session, ovksession* target, outcome& not_started) {
    ovkcppnet::ovkntp* ntp = session->md()->btp()->ntp();
    const int rc =
        ntp->async_splice(session, target, ntp->recv_timeout, target->md()->btp()->ntp()->send_timeout);
    if (rc == ovkcppnet::ovkntp::splice_refused) not_started = outcome::refused;
    if (rc == ovkcppnet::ovkntp::splice_busy) not_started = outcome::deferred;
    if (rc < 0) {
        OVK_LOG("session->md()->btp()->ntp()->async_splice failed");
        return -1;
    }
    return 0;
}

void proxy_relay::pass_eof(ovksession* session, ovksession* target) {
    if (target->sock() != nullptr) target->sock()->shutdown(1);
    // Each side marks its own direction before it looks at the other's, so that of two sides ending at
    // once at least one sees both ended and ends, and its close ends the other.
    session->user_values[ended_slot].store(1);
    if (target->user_values[ended_slot].load() != 0) return;
    ovkcppnet::ovkmd::hold_until_close(session);
}

int proxy_relay::hold(ovksession* session, outcome r) {
    if (r == outcome::failed) return -1;
    if (r == outcome::busy) {
        ++session->empty_circle;
        post_later(session);
    }
    return 0;
}

void proxy_relay::post_later(ovksession* session) {
    ovkcppnet::ovkmd::post_counted_delayed(session, ovkcppnet::naNetworkActionWithWake,
                                           ovkcppnet::ovkmd::circle_sleep());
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
    // A held child is in its own failed connect event, which ends it.
    ovkcppnet::ovkmd::unlink_child(parent, child, child_held ? nullptr : child);
    if (!child_held) ovkcppnet::release_busy(child);
    return true;
}

}  // namespace ovkproduct
