// The hand-over between the two sessions of a proxied connection: moves received bytes into the other
// session's send buffer and starts its send, and lets a side that finds the other still sending wait for
// that send's completion. What it does to the other session's framework state (the lock on it, the retry,
// the end of a direction) it asks of ovkcppnet::ovkhandover. Every call runs on the thread that holds
// session.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "ovkmd/ovkhandover.h"
#include "ovksession/ovksession.h"
#include "platform/rule_assert.h"

namespace ovkproduct {

class proxy_relay {
  public:
    enum class outcome {
        done,      // the send is started
        waiting,   // the target is sending; its completion posts the waiting side again
        busy,      // the target is being handed over to or closed: try again shortly
        ended,     // the target has failed: this side stops and the pair closes
        failed,    // logged; the caller fails its session
        refused,   // (splice only) the transport cannot splice this pair: the buffer path goes on
        deferred,  // (splice only) no pipe is free now: the buffer path takes these bytes, a later receive
                   // tries again
    };

    // One side's receive in flight, whichever way it goes.
    struct receive_state {
        // A receive is in flight: a wake meanwhile finds nothing to do, its completion brings the side back.
        bool receiving = false;
        // The receive in flight is a splice / the transport cannot splice this pair.
        bool splicing = false;
        bool splice_refused = false;
    };

    // The one way a side passes bytes or its end of stream to the other: takes target's interaction flag
    // (busy when someone else holds it), finds target failed (ended: nothing is ever started on a failed
    // connection), asks check whether target is still fit to take them (done to go on; any other outcome
    // is returned as it is), waits when target is still sending (waiting), and runs step on target (failed
    // when it does not return 0). Runs on the thread that holds session.
    template <typename Check, typename Step>
    static outcome hand_over(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target, Check&& check,
                             Step&& step) {
        OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
        if (!ovkcppnet::ovkhandover::lock(session, target)) return outcome::busy;
        outcome r = target->errcode.load() != 0 ? outcome::ended : check();
        if (r == outcome::done && !ready_or_wait(target, session)) r = outcome::waiting;
        if (r == outcome::done) {
            ovkcppnet::ovkhandover::went_through(session);
            if (step() != 0) r = outcome::failed;
        }
        ovkcppnet::ovkhandover::unlock(session, target);
        return r;
    }
    // Once nothing received from session is left to hand over and its bytes are opaque: runs the rest of
    // the direction session -> target inside the kernel, as soon as target's send in flight is through
    // (bytes keep their order). done when started: the direction's end comes as session's receive event,
    // with recv_eof at session's end of stream, else without it once target has ended. refused when the
    // transport cannot splice the pair; any other outcome of hand_over as it is. Runs on the thread that
    // holds session.
    template <typename Check>
    static outcome splice(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target, Check&& check) {
        outcome not_started = outcome::done;
        const outcome r =
            hand_over(session, target, check, [&] { return start_splice(session, target, not_started); });
        return r == outcome::done ? not_started : r;
    }
    // Starts the receive of session's next bytes: once they are opaque, the rest of the direction is
    // spliced to target (check as for splice) when the transport can, else received into the buffer,
    // behind kept (see receive). 0, or -1 (logged); a splice hand-over that did not go through is held.
    // On the thread that holds session.
    template <typename Check>
    static int receive_next(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target, bool opaque,
                            receive_state& state, Check&& check, std::string_view kept = {}) {
        OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
        if (!state.splice_refused && target != nullptr && opaque) {
            const outcome r = splice(session, target, check);
            if (r == outcome::done) {
                state.receiving = true;
                state.splicing = true;
                return 0;
            }
            if (r != outcome::refused && r != outcome::deferred) return hold(session, r);
            state.splice_refused = r == outcome::refused;
        }
        state.receiving = true;
        return receive(session, kept);
    }
    // At session's receive event: true when it ended a splice without session's end of stream because
    // target (null once unlinked) has ended, so that this side stops and the pair's close follows; false
    // otherwise, a splice that only gave the direction back for want of a pipe included. On the thread
    // that holds session.
    static bool received(const ovkcppnet::ovksession* session, const ovkcppnet::ovksession* target,
                         receive_state& state) {
        OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
        state.receiving = false;
        return std::exchange(state.splicing, false) && !session->recv_eof &&
               (target == nullptr || target->errcode.load() != 0);
    }
    // What session does after a hand-over that did not go through: -1 when it failed, else 0 (a busy target
    // is tried again after the empty-circle pause; a waiting side is posted by the send's completion; an
    // ended target leaves this side to stop).
    static int hold(ovkcppnet::ovksession* session, outcome r);

    // With target locked: true when target has no send in flight. Otherwise waiter gets a wake event
    // once that send has completed (it keeps a count meanwhile), and the result is false.
    static bool ready_or_wait(ovkcppnet::ovksession* target, ovkcppnet::ovksession* waiter);

    // With target locked and ready: hands session's received bytes from offset to the end over to target
    // without copying (the buffers are exchanged) and starts target's send.
    static int send_swapped(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target,
                            std::uint32_t offset);
    // With target locked and ready: copies len bytes into target's send buffer and starts its send.
    static int send_copied(ovkcppnet::ovksession* target, const unsigned char* data, std::uint32_t len);
    // With target locked and ready: asks session's transport to splice session -> target with the two
    // transports' receive and send time-outs; 0 (started, or not when not_started is set to refused or
    // deferred) or -1 (logged).
    static int start_splice(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target,
                            outcome& not_started);
    // Starts a receive of at least one byte into session's receive buffer, behind kept, which is put at
    // its start (recv_headlen bytes: bytes received before that go on with the new ones); 0 / -1.
    static int receive(ovkcppnet::ovksession* session, std::string_view kept = {});
};

}  // namespace ovkproduct
