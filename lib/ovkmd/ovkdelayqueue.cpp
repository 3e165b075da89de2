// The dispatcher's delayed posts: a min-heap by due time and one thread that waits for the earliest.
#include "ovkmd/ovkdelayqueue.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>

#include "ovkdbglog/ovkdbglog.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

ovkdelayqueue::~ovkdelayqueue() {
    stop();
}

int ovkdelayqueue::start(post_fn post) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second start while the thread runs keeps the first post function and still returns 0.
    if (m_thread.joinable()) return 0;
    m_post = std::move(post);
    m_stopping = false;
    try {
        m_thread = std::thread([this] { _run(); });
    } catch (const std::exception& e) {
        OVK_LOG("std::thread for delayed posts failed, exception <%s>", e.what());
        return -1;
    }
    return 0;
}

void ovkdelayqueue::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_cv.notify_all();
    // A thread cannot join itself, so when stop runs on the queue's own thread, it only sets the
    // flag and the loop ends after the current post.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    // Items still queued once the thread is gone are dropped, never posted.
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_heap.empty()) m_heap.pop();
}

void ovkdelayqueue::push(ovksession* session, int na, std::uint32_t micros) {
    // Widened to 64 bits before the multiply, so even micros = 4294967295 gives 4294967295000 ns
    // without wrapping.
    const std::uint64_t due = steady_now_ns() + std::uint64_t{micros} * 1000;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only a new earliest item needs a wake: the thread already waits until the old top's due
        // time.
        earliest = m_heap.empty() || due < m_heap.top().due;
        // seq orders items with equal due times, so they post in push order.
        m_heap.push(_st_delayed{due, ++m_seq, session, na});
    }
    if (earliest) m_cv.notify_one();
}

void ovkdelayqueue::_run() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        if (m_heap.empty()) {
            m_cv.wait(lock);
            continue;
        }
        const std::uint64_t now = steady_now_ns();
        // A copy, because the pop below destroys the top.
        const _st_delayed top = m_heap.top();
        if (top.due > now) {
            // A timed wait rather than a sleep, so an earlier push or stop wakes it and the loop
            // reads the top again.
            m_cv.wait_for(lock, std::chrono::nanoseconds(top.due - now));
            continue;
        }
        m_heap.pop();
        // Unlocked while posting, so a post that pushes again does not deadlock on m_lock.
        lock.unlock();
        try {
            m_post(top.session, top.na);
        } catch (const std::exception& e) {
            OVK_LOG("post of session %p failed, exception <%s>", static_cast<void*>(top.session), e.what());
        }
        lock.lock();
    }
    lock.unlock();
    OPENSSL_thread_stop();
    ovkcppbase::ovkdbglog::release_current();
}

}  // namespace ovkcppnet
