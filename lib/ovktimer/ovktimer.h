// The module timer: runs plug-ins periodically, each on a thread of its own with a database object of
// its own, until the record's run count is used up or the timer is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovktimer/_st_timer_module.h"

namespace ovkcppnet {

class ovktimer {
  public:
    ovktimer() = default;
    // Stops what still runs (stop_timers).
    virtual ~ovktimer();
    ovktimer(const ovktimer&) = delete;
    ovktimer& operator=(const ovktimer&) = delete;

    // Takes the records over and makes their database objects and plug-ins; 0 / -1.
    int register_module(const std::map<std::string, _st_timer_module>& modules);
    // Starts every record; on a failure stops what it started and returns -1.
    int create();
    // Stops the loops (a loop sleeping its period leaves at once), joins the threads, deletes plug-ins and
    // database objects and empties the table.
    void stop_timers();

  private:
    int _run_timer();
    void _worker_thread(_st_timer_module module, std::promise<bool>* started);
    void _run_timer_item(_st_timer_module& module);
    // Waits up to seconds; false when the timer was stopped meanwhile.
    bool _sleep(std::uint64_t seconds);
    // Deletes every record's plug-in and database object and empties the table.
    void _unload();

    std::mutex m_lock;
    std::condition_variable m_stop_cv;
    bool m_running = false;
    std::vector<std::thread> m_threads;
    std::map<std::string, _st_timer_module> m_modules;
    std::set<std::string> m_running_ids;
};

}  // namespace ovkcppnet
