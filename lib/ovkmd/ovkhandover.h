// The framework's calls for a module that moves bytes between two linked sessions of its own (the proxy's
// browser side and its outgoing side): the lock one side takes on the other while it hands bytes over, the
// retry of a hand-over that found the other side locked, the end of one direction of the pair, cutting a
// child loose without closing its parent, the closing test, and a child's module made before its first
// event. Each call states its thread rule; the rules are checked in debug and sanitizer builds.
#pragma once

namespace ovkcppnet {

class ovkmodule;
class ovksession;

class ovkhandover {
  public:
    ovkhandover() = delete;

    // Takes target's hand-over lock for session; false when another side holds it (then nothing is
    // taken). The thread that holds session.
    static bool lock(ovksession* session, ovksession* target);
    // Lets go of the lock lock took. The thread that holds session.
    static void unlock(ovksession* session, ovksession* target);

    // A hand-over of session went through: the count of its retries starts over. The thread that holds
    // session.
    static void went_through(ovksession* session);
    // A hand-over of session found its target locked: session gets a wake after the empty-circle pause.
    // Counted like every empty circle: at the limit the state is logged and the count starts over. The
    // thread that holds session.
    static void retry_later(ovksession* session);

    // Once everything session received has been handed over to target after session's end of stream:
    // target is shut down for sending and session's direction is marked as ended. When target's direction
    // has ended too, session simply ends (the pair closes with it); otherwise session stays open until
    // the pair closes. Each side marks its own direction before it looks at the other's, so that of two
    // sides ending at once at least one sees both ended. The thread that holds session, with target
    // locked.
    static void end_direction(ovksession* session, ovksession* target);

    // Shuts session's own connection down for sending: its peer sees the end of stream after what was sent.
    // The thread that holds session, once its last send has completed.
    static void end_sending(ovksession* session);

    // Unlinks the child at child_index from parent and posts the child a close without closing parent,
    // whether or not it was opened to close with its parent (a held child is not posted one: its own
    // event ends it). False when the child is held elsewhere right now (try again
    // later); true when there was nothing to unlink. child_held says that the caller holds the child
    // already (its connected callback, whose failed connect event ends it). The thread that holds parent.
    static bool detach_child(ovksession* parent, int child_index, bool child_held);

    // Whether session's connection is gone or its close has begun: nothing more is started on it. The
    // thread that holds session.
    static bool closing(const ovksession* session);

    // Gives session the module of its route id now, before its first event (which then finds it in
    // place); the module, or null when it cannot be made (ovkmd::create_module logs why). The thread that
    // holds session's parent while session's connected callback runs.
    static ovkmodule* module_now(ovksession* session);
};

}  // namespace ovkcppnet
