// Start and stop of the two proxy services from the user's proxy settings (settings page, proxy driver).
#pragma once

#include "common/xml/_st_proxy_service.h"

namespace ovkproduct {

class util_proxy {
  public:
    util_proxy() = delete;

    // The browser-facing listener and the outgoing side, registered at start-up.
    static constexpr const char* local_nsid = "nsid.local.proxy";
    static constexpr const char* remote_nsid = "nsid.remote.proxy";

    // Hands the settings to the services and the proxy modules and starts both services:
    // "proxy.service.mode", "local.proxy.ipaddr" and "local.proxy.port" (and in multi-level mode
    // "remote.proxy.ipaddr" and "remote.proxy.port") go into the environment, the local service's
    // listen lists become exactly conf's local address and port (port 0: one the system picks, which
    // "local.proxy.port" then names once the service runs), a
    // single-level start empties the outgoing side's address list, then the local service starts and,
    // when it runs, the outgoing one. Only conf's mode, addresses and ports are read.
    // 0 when both run. -1 after a logged failure: mode other than 1 or 2, an address that is not dotted
    // IPv4 text, a multi-level next proxy that is this listener itself (nothing is changed in these
    // three cases), or a failed service start. When the local service started and the outgoing one did
    // not, the local service is stopped again: after -1 neither service runs because of this call.
    // Called from one thread at a time, like stop.
    static int start(const _st_proxy_service& conf);
    // Stops both services; they stay registered and start can start them again.
    static void stop();
};

}  // namespace ovkproduct
