// Work items posted after a pause: a thread of the dispatcher holds them until they are due and then
// posts them, so no worker ever sleeps through a pause.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ovkcppnet {

class ovksession;

class ovkdelayqueue {
  public:
    using post_fn = std::function<void(ovksession*, int)>;

    ~ovkdelayqueue();
    // Starts the thread that posts due items through post; 0 / -1.
    int start(post_fn post);
    // Stops and joins the thread; items not yet due are dropped.
    void stop();
    // Queues an item due in micros microseconds; never waits for the thread.
    void push(ovksession* session, int na, std::uint32_t micros);

  private:
    struct _st_delayed {
        std::uint64_t due;
        std::uint64_t seq;
        ovksession* session;
        int na;
        bool operator>(const _st_delayed& other) const {
            return due != other.due ? due > other.due : seq > other.seq;
        }
    };
    void _run();

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::priority_queue<_st_delayed, std::vector<_st_delayed>, std::greater<_st_delayed>> m_heap;
    std::uint64_t m_seq = 0;
    bool m_stopping = false;
    post_fn m_post;
    std::thread m_thread;
};

}  // namespace ovkcppnet
