// The hand-over between the two sessions of a proxied connection: moves received bytes into the other
// session's send buffer and starts its send, and lets a side that finds the other still sending wait for
// that send's completion instead of polling or holding a worker.
#pragma once

#include <cstdint>

namespace ovkcppnet {
class ovksession;
}

namespace ovkproduct {

class proxy_relay {
public:
    // Caller-chosen session value slots: who waits for this session's send to complete, and a mark that
    // the session has passed its end of stream on.
    static constexpr std::uint32_t waiter_slot = 30;
    // Waiter bits: the peer waits (to hand bytes over), the session itself waits (to answer on its own).
    static constexpr std::uint64_t waiter_peer = 1;
    static constexpr std::uint64_t waiter_self = 2;

    enum class outcome {
        done,    // the send is started
        waiting, // the target is sending; its completion posts the waiting side again
        busy,    // the target is being handed over to or closed: try again shortly
        failed,  // logged; the caller fails its session
    };

    // Takes target's interaction flag; false when someone else holds it.
    static bool lock(ovkcppnet::ovksession* target);
    static void unlock(ovkcppnet::ovksession* target);
    // With target locked: true when target has no send in flight. Otherwise registers waiter_bit on it
    // and returns false, unless the send ended meanwhile (then true: no wake-up is owed). A waiting peer
    // keeps one count of its own session while it waits, so that it is not closed for want of work; the
    // wake-up's post takes that count over.
    static bool ready_or_wait(ovkcppnet::ovksession* target, std::uint64_t waiter_bit, ovkcppnet::ovksession* waiter);

    // With target locked and ready: hands session's received bytes from offset to the end over to target
    // without copying (the buffers are exchanged) and starts target's send.
    static int send_swapped(ovkcppnet::ovksession* session, ovkcppnet::ovksession* target, std::uint32_t offset);
    // With target locked and ready: copies len bytes into target's send buffer and starts its send.
    static int send_copied(ovkcppnet::ovksession* target, const unsigned char* data, std::uint32_t len);

    // After a send of session completed: posts whoever waited for it (peer may be null).
    static void wake_waiters(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer);
    // When session's module side is released: a peer still waiting for its send is posted, so that it
    // notices the end instead of waiting for ever.
    static void wake_peer_on_release(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer);
    // Queues a receive event for session now, or after the empty-circle pause.
    static void post(ovkcppnet::ovksession* session);
    static void post_later(ovkcppnet::ovksession* session);
    // Starts a receive of at least one byte into the start of session's receive buffer; 0 / -1.
    static int receive(ovkcppnet::ovksession* session);
    // Unlinks the child at child_index from parent and has it closed without closing parent. False when
    // the child is busy right now (try again later). Runs while parent's worker holds parent; child_held
    // says that the caller already holds the child too (its connected callback).
    static bool detach_child(ovkcppnet::ovksession* parent, int child_index, bool child_held);
};

}  // namespace ovkproduct
