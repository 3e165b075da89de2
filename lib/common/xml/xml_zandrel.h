// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#pragma once

#include <string>

#include "common/xml/_st_proxy_service.h"

namespace ovkcppbase {
class ovkxmlobj;
}
namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class xml_zandrel {
  public:
    xml_zandrel() = delete;

    // ---- Proxy settings file ----
    // Fills conf from "zandrel.xml" in the start-up directory ("app.path"); an element that is absent
    // leaves its field as the caller set it, and a missing file is no failure. A number outside its
    // field's range (or no number at all) gives that field its default, and the log names both. 0 or -1;
    // a file that is damaged (not XML, empty, another root element) fails.
    static int load_conf(_st_proxy_service& conf);
    // Writes the seven values into that file, creating the file and the elements as needed and keeping
    // everything else in it; the file is replaced atomically. A damaged file is first kept beside it as
    // "zandrel.xml.damaged" and a new one is written. 0, or -1 with the reason (naming the file) in reason.
    static int save_conf(const _st_proxy_service& conf, std::string& reason);
    static int save_conf(const _st_proxy_service& conf);

    // ---- Network services and timer modules ----
    // Runs once per process at start-up, before any service is started: publishes the dispatcher's
    // tuning parameters in the environment, registers "nsid.mng.http", "nsid.local.proxy" and
    // "nsid.remote.proxy", in that order, with all their components and modules (nothing runs or listens yet)
    // and gives the module timer no module. 0, or -1 after a logged failure; what was registered before a
    // failure stays registered.
    static int init_net(ovkcppnet::ovktimer& timer);

  private:
    // The text of the number field name when it is a decimal integer in low..high; otherwise fallback,
    // logged with the text read. -1 when the element has no text.
    template <typename T>
    static int _read_number(ovkcppbase::ovkxmlobj& xmlobj, const char* name, T& field, long low, long high,
                            T fallback);
    // Keeps the damaged file at path beside it under the damaged name; -1 with the reason.
    static int _keep_damaged(const std::string& path, std::string& reason);

    static int _init_net_netsrv();
    static int _init_net_timer(ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
