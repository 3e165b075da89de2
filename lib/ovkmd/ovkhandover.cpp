// The framework's side of a hand-over between two linked sessions.
#include "ovkmd/ovkhandover.h"

#include <cstddef>
#include <vector>

#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"
#include "platform/rule_assert.h"

namespace ovkcppnet {

bool ovkhandover::lock(ovksession* session, ovksession* target) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    bool idle = false;
    // The exchange only turns false into true; when it fails, is_interacting stays as it was.
    // ovkmd::_toclose_peer_session takes the same flag on its own session, so while target's close
    // pass runs, the hand-over lock fails.
    return target->is_interacting.compare_exchange_strong(idle, true);
}

void ovkhandover::unlock(ovksession* session, ovksession* target) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    target->is_interacting.store(false);
}

void ovkhandover::went_through(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    // _test_empty_circle_limited counts up from here again.
    session->empty_circle = 0;
}

void ovkhandover::retry_later(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    ovkmd::_test_empty_circle_limited(session);
    // The count this adds to async_count is given back when the wake item ends in ovkmd::_process.
    ovkmd::post_counted_delayed(session, naNetworkActionWithWake, ovkmd::circle_sleep());
}

void ovkhandover::end_direction(ovksession* session, ovksession* target) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    if (target->sock() != nullptr) target->sock()->shutdown(1);
    session->direction_ended.store(true);
    if (target->direction_ended.load()) return;
    // hold_until_close adds a count only the first time; _process gives it back with the close
    // item or an error.
    ovkmd::hold_until_close(session);
}

void ovkhandover::end_sending(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    if (session->sock() != nullptr) session->sock()->shutdown(1);
}

bool ovkhandover::detach_child(ovksession* parent, int child_index, bool child_held) {
    OVK_ASSERT_RULE(parent->held_here(), ovksession::held_rule);
    std::vector<ovksession*>& children = parent->child_session();
    // An index out of range, or a slot already emptied, counts as nothing to unlink.
    if (child_index < 0 || static_cast<std::size_t>(child_index) >= children.size()) return true;
    ovksession* child = children[static_cast<std::size_t>(child_index)];
    if (child == nullptr) return true;
    // When another thread holds the child, nothing is changed and the caller tries again.
    if (!child_held && !child->take_busy()) return false;
    // A held child is in its own failed connect event, which ends it.
    ovksession* const to_close = child_held ? nullptr : child;
    // One that would not close with its parent gets its close here.
    if (!ovkmd::unlink_child(parent, child, to_close) && to_close != nullptr)
        ovkmd::post_counted(to_close, naNetworkActionWithClose);
    // release_busy also posts the items deferred on the child while it was held here.
    if (!child_held) release_busy(child);
    return true;
}

bool ovkhandover::closing(const ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovksession::held_rule);
    // m_closing is set by ovkmd::_close_handling just before it cancels the socket.
    return session->sock() == nullptr || session->sock()->m_closing.load();
}

ovkmodule* ovkhandover::module_now(ovksession* session) {
    OVK_ASSERT_RULE(session->parent_session == nullptr || session->parent_session->held_here(),
                    ovksession::held_rule);
    // create_module returns 0 at once when session already has the module of that bsid, and may
    // set session->bsid to a server-side module instead.
    return session->md()->create_module(session, session->bsid) == 0 ? session->module() : nullptr;
}

}  // namespace ovkcppnet
