// The I/O context pool: contexts, their threads and the round-robin choice of a context.
#include "ovkiocp/ovkiocp.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppnet {

namespace {

// How long one thread of a pool polls after a burst of work before it blocks in the kernel.
constexpr std::chrono::microseconds poll_time(50);

// The pool and context index the calling thread runs, if it is an I/O thread.
thread_local const ovkiocp* t_pool = nullptr;
thread_local std::uint32_t t_index = 0;
// The pools the calling thread has paused and not yet resumed.
thread_local std::vector<const ovkiocp*> t_paused;
// Completions dropped by an exception on the calling thread, not yet run.
thread_local std::vector<std::function<void(const std::string&)>> t_dropped;

}  // namespace

ovkiocp::ovkiocp(std::uint32_t size) {
    if (size == 0) throw std::runtime_error("io_context_pool size is 0");
    m_contexts.reserve(size);
    m_guards.reserve(size);
    m_next.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        m_contexts.push_back(std::make_unique<_context>());
        m_guards.push_back(boost::asio::make_work_guard(*m_contexts.back()));
        m_next.push_back(i + 1 == size ? 0 : i + 1);
    }
}

ovkiocp::~ovkiocp() {
    // A pool that goes while this thread holds it paused leaves no dangling entry behind.
    std::erase(t_paused, this);
    stop();
    m_guards.clear();
    for (auto& ctx : m_contexts) ctx->shutdown();
}

std::shared_ptr<ovkiocp> ovkiocp::shared(const std::string& name, std::uint32_t size) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<ovkiocp>> pools;
    std::lock_guard<std::mutex> guard(lock);
    std::weak_ptr<ovkiocp>& slot = pools[name];
    if (std::shared_ptr<ovkiocp> pool = slot.lock()) return pool;
    auto pool = std::make_shared<ovkiocp>(size);
    slot = pool;
    return pool;
}

bool ovkiocp::contains(const boost::asio::io_context& ioc) const {
    for (const auto& ctx : m_contexts) {
        if (ctx.get() == &ioc) return true;
    }
    return false;
}

std::atomic<bool>* ovkiocp::new_live_flag() {
    std::lock_guard<std::mutex> lock(m_flags_lock);
    return &m_live_flags.emplace_back(true);
}

int ovkiocp::run() {
    if (m_running.exchange(true)) return 0;
    try {
        m_threads.reserve(m_contexts.size());
        for (std::uint32_t i = 0; i < m_contexts.size(); ++i)
            m_threads.emplace_back([this, i] { _run_thread(i); });
    } catch (const std::exception& e) {
        OVK_LOG("std::thread for io_context failed, exception <%s>", e.what());
        stop();
        return -1;
    }
    return 0;
}

void ovkiocp::stop() {
    {
        // Under the parking lock, so that a parked thread or a waiting pause cannot miss it.
        std::lock_guard<std::mutex> lock(m_park_lock);
        m_running.store(false);
    }
    m_park_cv.notify_all();
    for (auto& ctx : m_contexts) ctx->stop();
    for (auto& t : m_threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    m_threads.clear();
}

void ovkiocp::pause() {
    // A pause of a pool this thread holds paused already (stopped meanwhile, say) is the same pause.
    if (std::find(t_paused.begin(), t_paused.end(), this) == t_paused.end()) t_paused.push_back(this);
    std::unique_lock<std::mutex> lock(m_park_lock);
    m_pausing = true;
    if (!m_running.load()) return;
    std::size_t barriers = 0;
    for (std::uint32_t i = 0; i < m_contexts.size(); ++i) {
        if (t_pool == this && t_index == i) continue;
        boost::asio::post(*m_contexts[i], [this] { _park(); });
        ++barriers;
    }
    m_park_cv.wait(lock, [this, barriers] { return m_parked >= barriers || !m_running.load(); });
}

void ovkiocp::resume() {
    {
        std::unique_lock<std::mutex> lock(m_park_lock);
        m_pausing = false;
        m_park_cv.notify_all();
        // A later pause must not count a thread that has not yet left this one.
        m_park_cv.wait(lock, [this] { return m_parked == 0; });
    }
    std::erase(t_paused, this);
}

bool ovkiocp::paused_here(const boost::asio::io_context& ioc) {
    return std::any_of(t_paused.begin(), t_paused.end(),
                       [&ioc](const ovkiocp* p) { return p->contains(ioc); });
}

bool ovkiocp::owns(boost::asio::io_context& ioc) {
    return ioc.get_executor().running_in_this_thread() || ioc.stopped() || paused_here(ioc);
}

void ovkiocp::_park() {
    std::unique_lock<std::mutex> lock(m_park_lock);
    if (!m_pausing) return;
    ++m_parked;
    m_park_cv.notify_all();
    m_park_cv.wait(lock, [this] { return !m_pausing || !m_running.load(); });
    --m_parked;
    m_park_cv.notify_all();
}

void ovkiocp::keep_dropped(std::function<void(const std::string&)> complete) {
    t_dropped.push_back(std::move(complete));
}

std::size_t ovkiocp::complete_dropped(const std::string& reason) {
    std::size_t ran = 0;
    while (!t_dropped.empty()) {
        std::function<void(const std::string&)> complete = std::move(t_dropped.back());
        t_dropped.pop_back();
        ++ran;
        try {
            complete(reason);
        } catch (const std::exception& e) {
            OVK_LOG("a dropped completion failed, exception <%s>", e.what());
            ran += complete_dropped(e.what());
        } catch (...) {
            OVK_LOG("a dropped completion failed, unknown exception");
            ran += complete_dropped("unknown exception");
        }
    }
    return ran;
}

std::size_t ovkiocp::_post_dropped(boost::asio::io_context& ctx, const std::string& reason) {
    std::vector<std::function<void(const std::string&)>> dropped;
    dropped.swap(t_dropped);
    for (auto& complete : dropped) {
        try {
            boost::asio::post(ctx, [complete = std::move(complete), reason] { complete(reason); });
        } catch (const std::exception& e) {
            OVK_LOG("boost::asio::post failed, exception <%s>: a dropped completion is lost", e.what());
        }
    }
    return dropped.size();
}

boost::asio::io_context& ovkiocp::get_io_context() {
    std::uint32_t index = m_current.load(std::memory_order_relaxed);
    m_current.store(m_next[index], std::memory_order_relaxed);
    return *m_contexts[index];
}

void ovkiocp::_run_thread(std::uint32_t index) {
    t_pool = this;
    t_index = index;
    boost::asio::io_context& ctx = *m_contexts[index];
    while (m_running.load()) {
        // Whether this thread is the pool's poller, so that a handler that throws in a poll gives that up.
        bool polling = false;
        try {
            boost::system::error_code ec;
            // After a burst of work one thread of the pool at a time polls for a short while before it
            // blocks in the kernel: the next completion or posted operation of an exchange usually follows
            // within microseconds. More pollers would only take processor time from the threads that work.
            while (!ctx.stopped()) {
                int idle = 0;
                if (m_spinners.compare_exchange_strong(idle, 1)) {
                    polling = true;
                    const auto until = std::chrono::steady_clock::now() + poll_time;
                    std::size_t ran = 0;
                    while ((ran = ctx.poll(ec)) == 0 && !ctx.stopped() &&
                           std::chrono::steady_clock::now() < until) {
                    }
                    m_spinners.store(0);
                    polling = false;
                    if (ran > 0 || ctx.stopped()) continue;
                }
                ctx.run_one(ec);
            }
            if (ec) {
                OVK_LOG("m_io_contexts[%u]->run failed <%d: %s>", index, ec.value(), ec.message().c_str());
                ovkcppbase::ovkdbglog::current()->save();
            }
        } catch (const std::exception& e) {
            // Thrown inside an operation (a library's limit, a parser, memory), it ends that operation with
            // its text; the thread goes on either way.
            const std::size_t ended = _post_dropped(ctx, e.what());
            OVK_LOG("m_io_contexts[%u]->run failed, exception <%s>, operations ended by it: %zu", index,
                    e.what(), ended);
            ovkcppbase::ovkdbglog::current()->save();
        } catch (...) {
            const std::size_t ended = _post_dropped(ctx, "unknown exception");
            OVK_LOG("m_io_contexts[%u]->run failed, unknown exception, operations ended by it: %zu", index,
                    ended);
            ovkcppbase::ovkdbglog::current()->save();
        }
        if (polling) m_spinners.store(0);
        // run returns only when stopped; a context that was not stopped by us is restarted.
        if (m_running.load() && ctx.stopped()) ctx.restart();
    }
    OPENSSL_thread_stop();
    ovkcppbase::ovkdbglog::release_current();
}

}  // namespace ovkcppnet
