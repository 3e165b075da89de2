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
    // Fills conf from "zandrel.xml" in the start-up directory ("app.path"), or from the file it links to; an
    // element that is absent leaves its field as the caller set it, and a missing file is no failure. An
    // empty element, or a number outside its field's range (or no number at all), gives that field its
    // default, and the log names both; the other fields keep the file's values. 0 or -1; a file that is
    // damaged (not XML, empty, another root element) or cannot be read (anything but a regular file) fails.
    static int load_conf(_st_proxy_service& conf);
    // Writes the seven values into that file, creating the file and the elements as needed and keeping
    // everything else in it; the file is replaced atomically, through a symbolic link in the linked file's
    // folder. A damaged file is first kept beside it as "zandrel.xml.damaged" (".damaged.1", ".damaged.2"
    // and so on when that name is taken; a kept file is never replaced) and a new one is written. A file
    // that cannot be read is left as it is. 0, or -1 with the reason (naming the file) in reason.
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
    // The text of the number field name when it is a decimal integer in low..high; otherwise (empty
    // included) fallback, logged with the text read. An absent element leaves field as it is.
    template <typename T>
    static void _read_number(ovkcppbase::ovkxmlobj& xmlobj, const char* name, T& field, long low, long high,
                             T fallback);
    // The text of the text field name; an empty element gives fallback, logged. An absent element leaves
    // field as it is.
    static void _read_text(ovkcppbase::ovkxmlobj& xmlobj, const char* name, std::string& field,
                           const std::string& fallback);
    // Keeps the damaged file at path beside it under the first free damaged name; -1 with the reason.
    static int _keep_damaged(const std::string& path, std::string& reason);

    static int _init_net_netsrv();
    static int _init_net_timer(ovkcppnet::ovktimer& timer);
};

}  // namespace ovkproduct
