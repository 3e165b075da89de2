// Owner of the process's module timer and its start.
#pragma once

#include "ovktimer/ovktimer.h"

namespace ovkproduct {

class util_timer {
  public:
    util_timer() = delete;

    // The process's module timer; its destructor stops whatever still runs at process end.
    static ovkcppnet::ovktimer m_timer;

    // Starts the timer's registered modules; 0, or -1 when a module could not be started (the timer then
    // stops what it had started).
    static int service_start();
};

}  // namespace ovkproduct
