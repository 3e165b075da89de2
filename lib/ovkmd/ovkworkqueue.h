// The dispatcher's work queue: work items in posting order for the worker threads. An idle worker spins
// for a short while (only one at a time) and then blocks in the kernel; posting never waits and wakes a
// sleeping worker only when no spinning one will take the item. Workers can be parked between items
// while linked services are torn down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace ovkcppnet {

class ovksession;

struct _st_work_item {
    ovksession* session = nullptr;
    int na = 0;
};

class ovkworkqueue {
  public:
    // Appends an item and wakes one sleeping worker, if any.
    void push(ovksession* session, int na);
    // Takes the front item, waiting for one; false once the queue is stopping.
    bool pop(_st_work_item& out);
    // Every waiting and later pop returns false; queued items stay unprocessed.
    void stop();
    // Parks the callers of pop between items; returns when `workers` of them are parked.
    void pause(std::size_t workers);
    void resume();

  private:
    bool _take(_st_work_item& out);
    // Polls the queue without the lock; true when an item (or a stop or pause) showed up.
    bool _spin();

    std::mutex m_lock;
    std::condition_variable m_items_cv;
    std::condition_variable m_resume_cv;
    std::condition_variable m_parked_cv;
    std::deque<_st_work_item> m_items;
    std::atomic<std::size_t> m_size{0};
    std::atomic<bool> m_attention{false};
    // Workers polling the queue without the lock; posts skip the wake-up while one does.
    std::atomic<int> m_spinners{0};
    std::size_t m_sleepers = 0;
    std::size_t m_parked = 0;
    bool m_stopping = false;
    bool m_paused = false;
};

}  // namespace ovkcppnet
