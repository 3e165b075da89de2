// Owner of the process's service container and the start of one registered network service by name.
#pragma once

#include <string>

#include "ovknetsrv/ovknetsrv.h"

namespace ovkproduct {

class util_netsrv {
  public:
    util_netsrv() = delete;

    // The process's service container. Its registry outlives it, and its destructor tears down whatever
    // still runs at process end; the program tears every service down itself before (destroy_all), so
    // that teardown finds nothing left to do.
    static ovkcppnet::ovknetsrv m_netsrv;

    // Starts the registered service nsid; close_callback (may be empty) becomes the close callback of the
    // sessions it accepts when this start builds the service's transport. 0 when the service runs, -1
    // otherwise (absent or already running service, or a failed start, which undoes itself).
    static int service_start(const std::string& nsid, ovkcppnet::session_callback close_callback);
};

}  // namespace ovkproduct
