// The event dispatcher of one network service: the work queue fed by the transport's completions, the
// worker threads with per-session exclusivity, the module table by route id, module creation, outgoing
// connects, and the two-phase close of sessions with their parent and child peers.
//
// Thread rule: an item of a session whose module never blocks (ovkmodule::never_blocks) runs on the I/O
// thread of the session's socket: at once when a completion on that thread posts it, else posted to
// that I/O context. Every other item (a session with a module that may block, or without a module or a
// socket yet) runs on a worker. Either way is_busy keeps one thread at a time on a session, and an item
// is never run nested inside another one on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovkmd/ovkdelayqueue.h"
#include "ovkmd/ovkworkqueue.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovksession/ovksession.h"

namespace ovkcppbase {
class ovkdbi;
}

namespace ovkcppnet {

class ovkbtp;
class ovkntp;

class ovkmd {
    // The hand-over's retries count as empty circles.
    friend class ovkhandover;

  public:
    using handler = std::function<void(ovksession*)>;

    // One module table entry.
    struct _st_module_record {
        std::string name;
        std::string bsid;
        std::string note;
        module_factory create = nullptr;
    };

    ovkmd();
    // Stops the workers (destroy_server) before the members go.
    virtual ~ovkmd();
    ovkmd(const ovkmd&) = delete;
    ovkmd& operator=(const ovkmd&) = delete;

    virtual void onconnect(ovksession* session) = 0;
    virtual void onaccept(ovksession* session) = 0;
    virtual void onsend(ovksession* session) = 0;
    virtual void onrecv(ovksession* session) = 0;
    virtual void onclose(ovksession* session) = 0;
    virtual void onhandshake(ovksession* session) = 0;
    virtual void ondetectssl(ovksession* session) = 0;
    virtual void onnotify(ovksession* session) = 0;
    virtual void onmodule(ovksession* session) = 0;
    virtual void onwake(ovksession* session) = 0;
    virtual const std::string& name() const = 0;

    // Starts the workers, binds post as the transport's event callback, listens when both lists are
    // non-empty and a server-side module exists, and starts the I/O threads. 0 / -1 (what was started
    // stays until destroy_server and the transport's deletion).
    int create_server(int addrmode, const std::vector<std::string>& ipaddrs,
                      const std::vector<std::uint16_t>& ports, std::uint32_t worker_count);
    // Stops and joins the workers and the delay thread; queued items are dropped.
    void destroy_server();
    bool created() const { return m_created.load(); }

    // Starts an outgoing connect on this service's transport with its default connect time-out; the new
    // session, or null.
    ovksession* create_client(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                              std::uint16_t port, int kind, std::uint64_t value, ovksession* psession,
                              bool pclosec, bool flag, session_callback connected, session_callback closed);

    // The first registration of a route id wins.
    void register_module(const std::string& name, const std::string& bsid, const std::string& note,
                         module_factory create);
    // Gives the session the module of bsid (kept when it already has it); 0 / -1.
    int create_module(ovksession* session, const std::string& bsid);
    // Whether a route id ending in "s" (a server-side module) is registered.
    bool has_server_module() const;

    // Hands {session, na} on by the thread rule above; the caller has already added one to the session's
    // async_count (a transport completion carries the count of its operation). Never waits; any thread.
    void post(ovksession* session, int na);
    // The same after micros microseconds, without holding up a worker meanwhile.
    void post_delayed(ovksession* session, int na, std::uint32_t micros);
    // Adds one to session's async_count, then queues {session, na} on session's own dispatcher: how work
    // that is not a transport completion is posted (a retry, a close, a peer's close). Any thread.
    static void post_counted(ovksession* session, int na);
    // The same after micros microseconds.
    static void post_counted_delayed(ovksession* session, int na, std::uint32_t micros);

    // Waits that end on the event they wait for, never on a timer. A wait is registered by the thread
    // that handles an event of the waiting session.
    // Has waiter posted with na (a wake unless said otherwise) once target's send in flight has completed,
    // whatever its result; false, registering nothing, when target has no send in flight. The waiter keeps
    // one count meanwhile, which the post takes over.
    static bool wait_for_send(ovksession* target, ovksession* waiter, int na = naNetworkActionWithWake);
    // Has waiter posted with a wake at target's next wake_waiters, or once target closes (its module side
    // is released), whichever comes first. The waiter keeps one count meanwhile, which the post takes over.
    static void wait_for_wake(ovksession* target, ovksession* waiter);
    // Cuts the link between parent and child: the parent's entry for child and child's parent_session.
    // When child was opened to close with its parent (pclosec), the parent's child_session_count drops by
    // one and to_close (the one of the two that must close now; null for none) is posted a counted close;
    // true when it was. The caller holds both sessions' is_busy, or has every worker and I/O thread parked.
    static bool unlink_child(ovksession* parent, ovksession* child, ovksession* to_close);
    // Whether child's end (clean or abortive) is its own from now on: its parent is then neither closed
    // nor reset with it; the link is cut and the parent gets a wake instead. Until said otherwise a child
    // opened to close with its parent ends with it. The thread that holds child.
    static void end_alone(ovksession* child, bool alone);
    // Ends session's connection abortively at once: what it holds unsent is dropped, its pending operations
    // end as aborted and its release resets the connection. Any thread.
    static void abandon(ovksession* session);
    // Posts every session that waits for session (for a wake or for its send); any thread.
    static void wake_waiters(ovksession* session);
    // Keeps session open with nothing outstanding until its close begins: the count it holds is given back
    // after a close item of the session, or after any event that leaves it with an error. Once at a time.
    static void hold_until_close(ovksession* session);

    // Parks every worker between items / lets them go on; used while linked services are torn down.
    void pause_workers();
    void resume_workers();

    ovkntp* ntp() const { return m_ntp; }
    ovkbtp* btp() const { return m_btp; }
    void set_ntp(ovkntp* ntp) { m_ntp = ntp; }
    void set_btp(ovkbtp* btp) { m_btp = btp; }

    // "empty.circle.limit.count" and "empty.circle.sleep.time" (microseconds), read once per process.
    static std::uint32_t circle_limit();
    static std::uint32_t circle_sleep();

    dbi_factory m_rdbi_entry = nullptr;
    dbi_factory m_ldbi_entry = nullptr;
    std::string m_rdbi_id;
    std::string m_ldbi_id;

  protected:
    handler m_onaccept;
    handler m_onconnect;
    handler m_onsend;
    handler m_onrecv;
    handler m_onclose;
    handler m_onhandshake;
    handler m_ondetectssl;
    handler m_onnotify;
    handler m_onmodule;
    handler m_onwake;

  private:
    struct _st_worker {
        std::thread thread;
        std::unique_ptr<ovkcppbase::ovkdbi> rdbi;
        std::unique_ptr<ovkcppbase::ovkdbi> ldbi;
    };

    int _create_worker_thread(std::uint32_t worker_count);
    void _worker_thread(ovkcppbase::ovkdbi* rdbi, ovkcppbase::ovkdbi* ldbi, std::promise<bool>* started);
    // Runs one item on the calling thread (a worker or an I/O thread); nothing it raises leaves it.
    void _run_item(ovksession* session, int na);
    // An item routed to an I/O thread: dropped once the server is destroyed (like a queued item).
    void _run_on_io(ovksession* session, int na);
    void _process(ovksession* session, int na);
    void _dispatch(ovksession* session);
    void _run_connected_callback(ovksession* session);
    void _close_handling(ovksession* session);
    void _close_phase1(ovksession* session);
    void _close_phase2(ovksession* session);
    void _release_session(ovksession* session);
    void _toclose_peer_session(ovksession* session);
    // After an item that leaves session's connection abortive (once): the linked peers that close with it
    // have their connections end abortively too, as _abort_peer says (not the parent of a child that ends
    // alone). The caller holds session.
    static void _pass_abort_now(ovksession* session);
    // Before a linked pair is cut: a side whose connection ended abortively has the other side's connection
    // end abortively too, as _abort_peer says, unless that side ends alone. The caller holds both
    // sessions.
    static void _pass_abort(ovksession* a, ovksession* b);
    // Makes to's connection end abortively because from's did: at once when from opened the exchange (its
    // parent: the browser's side), after what to holds is delivered otherwise.
    static void _abort_peer(ovksession* from, ovksession* to);
    // Counts one empty circle of session; at the limit logs the session's state, starts the count over
    // and returns true.
    static bool _test_empty_circle_limited(ovksession* session);
    std::uint32_t _retry_pause(const ovksession* session) const;
    // Posts the waiters taken from session.
    static void _post_waiters(const std::vector<std::pair<ovksession*, int>>& waiters);
    void _trace(ovksession* session);

    std::map<std::string, _st_module_record> m_modules;
    std::vector<_st_worker> m_workers;
    ovkworkqueue m_queue;
    ovkdelayqueue m_delays;
    ovkntp* m_ntp = nullptr;
    ovkbtp* m_btp = nullptr;
    std::atomic<bool> m_created{false};
};

// Lets go of a session's is_busy and posts the work items parked on it meanwhile.
void release_busy(ovksession* session);
// Gives back one count that a child's pending callback held on its parent; a parent left with nothing
// outstanding is closed, since no event would ever reach it again.
void give_back_parent_count(ovksession* parent);

}  // namespace ovkcppnet
