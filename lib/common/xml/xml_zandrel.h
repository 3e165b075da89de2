// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#pragma once

#include "common/xml/_st_proxy_service.h"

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
};

}  // namespace ovkproduct
