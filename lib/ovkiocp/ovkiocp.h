// The pool of I/O contexts of one transport, or of several transports that share it by name: N contexts,
// each kept alive by a work guard and run by one thread of its own, handed out in turn to the sockets,
// acceptors and timers of its transports.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovkcppnet {

class ovkiocp {
  public:
    // Throws std::runtime_error("io_context_pool size is 0") for size 0.
    explicit ovkiocp(std::uint32_t size);
    ~ovkiocp();
    ovkiocp(const ovkiocp&) = delete;
    ovkiocp& operator=(const ovkiocp&) = delete;

    // The pool shared under name by every transport of the process that asks for it while one still holds
    // it; a new pool of size contexts otherwise (the first to ask sizes it). Any thread.
    static std::shared_ptr<ovkiocp> shared(const std::string& name, std::uint32_t size);

    // Starts one thread per context (a running pool is left as it is); on a thread that cannot start,
    // stops what it started and returns -1.
    int run();
    // Stops every context and joins every thread; a pool is not run again afterwards.
    void stop();
    bool running() const { return m_running.load(); }
    // Parks every thread of the pool between two handlers and returns once all are parked, so that the
    // caller alone touches what the handlers touch. A thread of the pool that calls it counts as parked;
    // a pool that is not running (or stops meanwhile) has nothing to park. Any thread, one pause at a time.
    void pause();
    // Lets the parked threads go on; returns once each has left its parking place.
    void resume();
    // Whether the calling thread holds the pool of ioc paused (between its pause and resume), so that no
    // other thread runs ioc's handlers. For rule checks.
    static bool paused_here(const boost::asio::io_context& ioc);
    // Whether the calling thread may drive what lives on ioc: it runs ioc, or no other thread can (ioc
    // stopped, or its pool paused by this thread). For rule checks; cheap.
    static bool owns(boost::asio::io_context& ioc);

    // The context at the current index; the index moves on to the next one.
    boost::asio::io_context& get_io_context();
    boost::asio::io_context& context(std::uint32_t index) { return *m_contexts[index]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(m_contexts.size()); }
    // Whether ioc is one of the pool's contexts.
    bool contains(const boost::asio::io_context& ioc) const;
    // A completion that an exception thrown inside its operation has dropped unrun (ovkoperation_handler):
    // the calling thread keeps it until the code that catches the exception runs it with the exception's
    // text, so that the operation still ends, with an error. An I/O thread's loop posts the ones it keeps
    // to its context when it catches an exception; the start of an operation (ovkntp::_launch), inside a
    // handler, runs them at once (complete_dropped). Any thread.
    static void keep_dropped(std::function<void(const std::string&)> complete);
    // Runs every completion the calling thread keeps with reason (one that a completion drops in turn gets
    // that exception's text); how many ran. Inside a handler of the context whose operations they end.
    static std::size_t complete_dropped(const std::string& reason);
    // A flag, set, that lives as long as the pool: a transport's handlers test it before they run, so a
    // transport that leaves a pool its handlers outlive clears it (with every thread parked) instead of
    // stopping the pool. Any thread.
    std::atomic<bool>* new_live_flag();

  private:
    // A context whose pending handlers can be destroyed ahead of the context itself: a handler of one
    // context may own a socket of another (an accept owns the peer socket it accepts into), so every
    // context must still exist while the handlers of all of them go.
    class _context : public boost::asio::io_context {
      public:
        _context() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    void _run_thread(std::uint32_t index);
    // The loop's part of keep_dropped: posts the calling thread's dropped completions to ctx, whose handlers
    // they are (a completion runs inside its context, where the rules of its socket hold), each with
    // reason; how many.
    static std::size_t _post_dropped(boost::asio::io_context& ctx, const std::string& reason);
    // The handler a pause posts to each context: waits there until resume or stop.
    void _park();

    std::vector<std::unique_ptr<_context>> m_contexts;
    std::vector<work_guard> m_guards;
    std::vector<std::thread> m_threads;
    std::vector<std::uint32_t> m_next;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint32_t> m_current{0};
    // I/O threads polling their context before they block; at most one at a time.
    std::atomic<int> m_spinners{0};
    std::mutex m_park_lock;
    std::condition_variable m_park_cv;
    bool m_pausing = false;
    std::size_t m_parked = 0;
    std::mutex m_flags_lock;
    std::deque<std::atomic<bool>> m_live_flags;
};

}  // namespace ovkcppnet
