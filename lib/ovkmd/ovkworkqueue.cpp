// The dispatcher's work queue: a deque under one briefly held lock, with a spin-then-block wait.
#include "ovkmd/ovkworkqueue.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ovkcppnet {

namespace {

inline void _cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// How long the one spinning worker polls before it sleeps: long enough to catch the next item of a busy
// exchange without a kernel wake-up, short enough that an idle service uses no processor time.
constexpr std::chrono::microseconds spin_time(50);
// Polls of the other workers before they sleep.
constexpr int short_polls = 16;

}  // namespace

void ovkworkqueue::push(ovksession* session, int na) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items.push_back(_st_work_item{session, na});
        m_size.fetch_add(1);
        // A spinning worker takes a lone item (a spinner that gives up re-checks the queue under the lock
        // first); a backlog wakes a sleeper even then, so that items do not wait behind one another.
        wake = m_sleepers > 0 && (m_spinners.load() == 0 || m_items.size() > 1);
    }
    if (wake) m_items_cv.notify_one();
}

bool ovkworkqueue::_take(_st_work_item& out) {
    if (m_items.empty()) return false;
    out = m_items.front();
    m_items.pop_front();
    m_size.fetch_sub(1);
    return true;
}

bool ovkworkqueue::_spin() {
    int expected = 0;
    if (!m_spinners.compare_exchange_strong(expected, 1)) {
        for (int i = 0; i < short_polls; ++i) {
            if (m_size.load(std::memory_order_relaxed) > 0 || m_attention.load(std::memory_order_relaxed))
                return true;
            _cpu_relax();
        }
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + spin_time;
    bool found = false;
    for (unsigned i = 0;; ++i) {
        if (m_size.load(std::memory_order_relaxed) > 0 || m_attention.load(std::memory_order_relaxed)) {
            found = true;
            break;
        }
        _cpu_relax();
        if ((i & 31) == 31 && std::chrono::steady_clock::now() >= until) break;
    }
    m_spinners.store(0);
    return found;
}

bool ovkworkqueue::pop(_st_work_item& out) {
    _spin();
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_stopping) return false;
        if (m_paused) {
            ++m_parked;
            m_parked_cv.notify_all();
            m_resume_cv.wait(lock, [this] { return !m_paused || m_stopping; });
            --m_parked;
            continue;
        }
        if (_take(out)) return true;
        ++m_sleepers;
        m_items_cv.wait(lock);
        --m_sleepers;
    }
}

void ovkworkqueue::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        m_attention.store(true);
    }
    m_items_cv.notify_all();
    m_resume_cv.notify_all();
}

void ovkworkqueue::pause(std::size_t workers) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_paused = true;
    m_attention.store(true);
    m_items_cv.notify_all();
    m_parked_cv.wait(lock, [this, workers] { return m_parked >= workers || m_stopping; });
}

void ovkworkqueue::resume() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = false;
        m_attention.store(m_stopping);
    }
    m_resume_cv.notify_all();
}

}  // namespace ovkcppnet
