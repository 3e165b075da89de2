// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#pragma once

#include "common/xml/_st_proxy_service.h"

namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class xml_zandrel {
  public:
    xml_zandrel() = delete;

    // ---- Proxy settings file ----
    // Fills conf from "zandrel.xml" in the start-up directory ("app.path"); an element that is absent
    // leaves its field as the caller set it, and a missing file is no failure. 0 or -1.
    static int load_conf(_st_proxy_service& conf);
    // Writes the seven values into that file, creating the file and the elements as needed and keeping
    // everything else in it; the file is replaced atomically. 0 or -1.
    static int save_conf(const _st_proxy_service& conf);

    // ---- Network services and timer modules ----
    // Runs once per process at start-up, before any service is started: publishes the dispatcher's
    // tuning parameters in the environment, registers "nsid.mng.http", "nsid.local.proxy" and
    // "nsid.remote.proxy", in that order, with all their components and modules (nothing runs or listens yet) and gives the module timer no module.
    // 0, or -1 after a logged failure; what was registered before a failure stays registered.
    static int init_net(ovkcppnet::ovktimer& timer);

  private:
    static int _init_net_netsrv();
    static int _init_net_timer(ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
