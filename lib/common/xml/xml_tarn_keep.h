// The configuration of the application "tarnkeep": its HTTP client service and no timer module.
// Kept because the program's design asks for it: this program starts only as "zandrel".
#pragma once

namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class xml_tarn_keep {
  public:
    xml_tarn_keep() = delete;

    // Runs once per process at start-up, before any service is started: the tuning parameters, the
    // service and the timer modules. 0, or -1 after a logged failure; what was registered stays registered.
    static int init_net(ovkcppnet::ovktimer& timer);

  private:
    static int _init_net_netsrv();
    static int _init_net_timer(ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
