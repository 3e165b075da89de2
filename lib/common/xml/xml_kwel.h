// The configuration of the application "kwel.client": its HTTP client service with modules taken from
// libraries, and two timer rows that carry no plug-in factory, so its timer registration always fails.
// Kept because the program's design asks for it: this program starts only as "zandrel".
#pragma once

namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class xml_kwel {
  public:
    xml_kwel() = delete;

    // Runs once per process at start-up, before any service is started: the tuning parameters, the
    // service and the timer modules. 0, or -1 after a logged failure; what was registered stays registered.
    static int init_net(ovkcppnet::ovktimer& timer);

  private:
    static int _init_net_netsrv();
    static int _init_net_timer(ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
