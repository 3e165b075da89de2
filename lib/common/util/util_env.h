// Start-up of the product layer: log on, where and as what the program runs, the name's configuration.
#pragma once

#include <string>

namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class util_env {
  public:
    util_env() = delete;

    // Runs once per process, before any network service exists. The log is on and "app.path" and
    // "app.name" are written whatever the name; "zandrel" (and the sibling applications' names
    // "dunmarsh.client", "tarnkeep" and "kwel.client") then registers that application's network services
    // and timer modules, "vantor.service" registers nothing. 0, or -1 for a failed registration or a name
    // that is not known (names are compared exactly, letter case included).
    static int init(const std::string& name, ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
