// One network connection of a service: role, current action, route id and module, buffers, socket,
// parent and child links, the counters that decide its close, per-action pending flags and error state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {

class ovkmd;
class ovksock;
class ovksession;

// Network action codes: transport events, work-item actions and async flag indexes (0 to 9).
enum : int {
    naNetworkActionWithConnect = 0,
    naNetworkActionWithSend = 1,
    naNetworkActionWithReceive = 2,
    naNetworkActionWithAccept = 3,
    naNetworkActionWithClose = 4,
    naNetworkActionWithHandshake = 6,
    naNetworkActionWithDetectSsl = 7,
    naNetworkActionWithCustomMsg = 8,
    naNetworkActionWithModule = 9,
    // A waiting side is to look again (its wait has ended, or its pause is over); no operation of its own
    // has completed, so it has no async flag.
    naNetworkActionWithWake = 10,
};

// Network role codes.
enum : int {
    nrNetworkRoleWithServer = 1,
    nrNetworkRoleWithClient = 2,
};

// Text names printed in log lines; "unknown" for codes without a name.
const char* na_name(int na);
const char* nr_name(int nr);

// Connected and close callbacks: (parent, or the session itself when it has none; the session).
using session_callback = std::function<void(ovksession*, ovksession*)>;

// The steady clock in nanoseconds: operation stamps and session times.
std::uint64_t steady_now_ns();

class ovksession {
  public:
    // The field sets of the session's log lines (dump).
    enum class dump_fields {
        full,    // the work item trace and the close record: na='%s' ... remote_port=%d
        peer,    // a peer's close notice: nr='%s', na='%s' ... remote_port=%d
        circle,  // the empty-circle report: na=%d, nr=%d, async_count=%d, step=%u, na_seq=%llu, addresses
    };

    static constexpr unsigned user_value_count = 32;
    static constexpr unsigned async_flag_count = 10;
    // The code a winning time-out stores in errcode.
    static constexpr int timeout_errcode = 10060;

    ovksession();
    ~ovksession();
    ovksession(const ovksession&) = delete;
    ovksession& operator=(const ovksession&) = delete;

    ovkmd* md() const { return m_md; }
    void set_md(ovkmd* md) { m_md = md; }
    ovkmodule* module() const { return m_module.get(); }
    void set_module(std::unique_ptr<ovkmodule> module);
    std::unique_ptr<ovkmodule> take_module() { return std::move(m_module); }
    ovksock* sock() const { return m_sock.get(); }
    const std::shared_ptr<ovksock>& sock_ptr() const { return m_sock; }
    void set_sock(std::shared_ptr<ovksock> sock) { m_sock = std::move(sock); }
    // Children opened through requests with this session as parent; entries become null when unlinked.
    std::vector<ovksession*>& child_session() { return m_children; }

    // Buffers. Both grow up to max_bufsize and never shrink.
    int init_send_buf(std::uint32_t bufsize);
    int init_recv_buf(std::uint32_t bufsize);
    // Puts buflen bytes of body (a block of bufsize bytes) after the send head; a null body only sets the
    // length.
    int set_send_body(const unsigned char* body, std::uint32_t bufsize, std::uint32_t buflen);
    // The most bytes of body set_send_body takes behind the present send head.
    std::uint32_t send_body_room() const;
    unsigned char* send_buf() { return m_send_data.get(); }
    unsigned char* recv_buf() { return m_recv_data.get(); }
    std::uint32_t send_capacity() const { return m_send_capacity; }
    std::uint32_t recv_capacity() const { return m_recv_capacity; }
    // Exchanges this session's receive buffer (lengths, capacity, block) with peer's send buffer; no byte
    // is copied. peer may be this session (an echo). The caller owns both buffers at that moment.
    void swap_recv_with_send_of(ovksession* peer);

    // Async flags, one per action code.
    bool test_async_flag(int index) const;
    bool test_set_async_flag(int index, std::uint64_t expected, std::uint64_t desired);
    std::uint64_t async_flag(int index) const;

    // Refuses an index outside the table with a log line: 0 / -1.
    int set_user_value(std::uint32_t index, std::uint64_t value);
    std::uint64_t user_value(std::uint32_t index) const;

    std::uint64_t inc_na_seq() { return na_seq.fetch_add(1) + 1; }

    // Error state: a code already set is never overwritten. The session has failed: the events that follow
    // no longer reach its module, and it closes once nothing of it is outstanding.
    void set_error(int code, const std::string& text);
    // errcode := -1 unless already set.
    void fail() { set_error(-1, std::string()); }
    // A send has failed: the error is kept as set_error keeps it, but only the sending direction has ended.
    // What the connection still receives, a connect that succeeded and a wake still reach the module.
    // reset: the send found the connection reset by its peer, whose end of stream it has not seen.
    void set_send_error(const std::string& text, bool reset);
    // Whether the session has failed (set_error); a failed send alone does not make it so.
    bool failed() const { return m_failed.load(); }
    // Whether a send of the session has failed: no send of it reaches the module any more.
    bool send_failed() const { return m_send_failed.load(); }
    // Whether a failed send found the connection reset: an end of stream read after it is the reset's.
    bool send_reset() const { return m_send_reset.load(); }
    std::string errstr() const;

    void set_connected_callback(session_callback cb) { m_connected_callback = std::move(cb); }
    void set_close_callback(session_callback cb) { m_close_callback = std::move(cb); }
    bool has_connected_callback() const { return static_cast<bool>(m_connected_callback); }
    bool has_close_callback() const { return static_cast<bool>(m_close_callback); }
    // Hands the callback out and empties it, so it runs at most once.
    session_callback take_connected_callback();
    session_callback take_close_callback();

    // Writes the close record (only while the thread's log holds unsaved lines) and saves the log.
    void save_dbglog();
    // The session's fields as "name=value, ..." text for a log line; every set ends with the socket's local
    // and remote addresses and ports. Reads what other threads may be writing: a debugging aid only.
    std::string dump(dump_fields which) const;
    // Back to the state of a fresh session; md, pool index, max_bufsize and the buffer blocks stay.
    // clear_buffers false skips zeroing blocks that were zeroed when the session went back to the pool.
    void reset(bool clear_buffers = true);

    // Takes is_busy for the calling thread; false when another thread holds it.
    bool take_busy();
    // Lets go of is_busy (release_busy posts what was parked meanwhile).
    void drop_busy();
    // Whether the calling thread holds is_busy: the thread rule of every step of a session's work.
    bool held_here() const { return is_busy.load() && m_holder.load() == std::this_thread::get_id(); }
    // The rule checked with held_here.
    static constexpr const char* held_rule = "session held by this thread";

    // Work items parked while another thread held is_busy; drained by whoever lets go of is_busy.
    void defer_item(ovksession* session, int na);
    std::vector<std::pair<ovksession*, int>> take_deferred();

    // Sessions waiting for this one (ovkmd::wait_for_send, ovkmd::wait_for_wake), each to be posted
    // with its action. add_send_waiter registers {waiter, na} and returns true while a send is in flight,
    // else registers nothing and returns false; the flag is read under the list's lock, so the completion,
    // dispatched after the flag is cleared, always finds what was registered before.
    bool add_send_waiter(ovksession* waiter, int na);
    void add_waiter(ovksession* waiter, int na);
    // Takes the waiters for the send only, or all of them.
    std::vector<std::pair<ovksession*, int>> take_waiters(bool send_only);
    // Drops the waiters that belong to the dispatcher md (a service going away).
    void remove_waiters_of(const ovkmd* md);

    int nr = nrNetworkRoleWithServer;
    int na = naNetworkActionWithAccept;
    std::string bsid;
    std::string module_bsid;
    std::atomic<int> errcode{0};
    // Written by a peer's thread that starts a relayed send and by this session's own send handler.
    std::atomic<int> sending_data_mark{0};
    int recving_data_mark = 0;
    bool is_recving_more = false;
    std::uint64_t expected_bodylen = 0;
    std::uint64_t start_time = 0;
    std::uint64_t close_time = 0;
    std::uint32_t send_headlen = 0;
    std::uint32_t send_bodylen = 0;
    std::uint32_t recv_headlen = 0;
    std::uint32_t recv_bodylen = 0;
    std::uint32_t max_bufsize = 0;
    std::atomic<std::uint32_t> step{0};
    std::atomic<std::uint64_t> na_seq{0};
    std::atomic<std::uint64_t> user_values[user_value_count] = {};
    ovksession* parent_session = nullptr;
    std::atomic<std::uint32_t> child_session_count{0};
    std::string request_target;
    std::atomic<int> async_count{0};
    std::atomic<std::uint64_t> async_flags[async_flag_count] = {};
    bool pclosec = false;
    std::string bs_note;
    std::atomic<bool> is_busy{false};
    std::atomic<bool> is_interacting{false};
    std::uint32_t pool_index = 0;
    std::uint64_t step_max_interval = 0;
    std::uint32_t empty_circle = 0;
    std::uint32_t connect_timeout = 8;
    std::uint32_t send_timeout = 32;
    std::uint32_t recv_timeout = 32;
    // Set by a module that wants the peer's end of stream as a receive event with recv_eof set and no
    // error, instead of a failed receive; lets a half-close be passed on.
    bool deliver_eof = false;
    // The last receive ended at the peer's end of stream (only with deliver_eof; a splice sets it at
    // the source's end of stream).
    bool recv_eof = false;
    // Bytes the last splice from this session moved to its sink.
    std::uint64_t spliced_bytes = 0;
    // Its abortive end has been passed on to its linked peers. Only the thread that holds the session.
    bool pair_ended = false;
    // Everything it received has been handed over to its linked peer after its end of stream, and the
    // peer shut down for sending (ovkhandover::end_direction).
    std::atomic<bool> direction_ended{false};
    // Its end, clean or abortive, is not its parent's: the parent is neither closed nor reset with it,
    // only woken (ovkmd::end_alone). Only the thread that holds the session.
    std::atomic<bool> ends_alone{false};
    // The session holds one count of its own until its close begins (ovkmd::hold_until_close).
    std::atomic<bool> held_open{false};
    // Its module never blocks: the dispatcher runs its events on the socket's own I/O thread. Set with the
    // module by ovkmd::create_module; read by every thread that posts to the session.
    std::atomic<bool> runs_on_io{false};

  private:
    int _grow(bool send, std::uint32_t bufsize);
    // Keeps code and text unless a code is already set.
    void _keep_error(int code, const std::string& text);

    ovkmd* m_md = nullptr;
    // The thread that took is_busy with take_busy.
    std::atomic<std::thread::id> m_holder{};
    std::unique_ptr<ovkmodule> m_module;
    std::shared_ptr<ovksock> m_sock;
    std::vector<ovksession*> m_children;
    session_callback m_connected_callback;
    session_callback m_close_callback;
    std::uint32_t m_send_capacity = 0;
    std::uint32_t m_recv_capacity = 0;
    std::unique_ptr<unsigned char[]> m_send_data;
    std::unique_ptr<unsigned char[]> m_recv_data;
    mutable std::mutex m_error_lock;
    std::string m_errstr;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_send_failed{false};
    std::atomic<bool> m_send_reset{false};
    std::mutex m_deferred_lock;
    std::vector<std::pair<ovksession*, int>> m_deferred;
    // Number of parked items; lets the common case (none) skip the lock.
    std::atomic<std::uint32_t> m_deferred_count{0};
    struct _st_waiter {
        ovksession* session;
        int na;
        bool on_send;
    };
    std::mutex m_waiters_lock;
    std::vector<_st_waiter> m_waiters;
};

}  // namespace ovkcppnet
