// One timer module record: the plug-in that the module timer runs periodically, with its database.
#pragma once

#include <cstdint>
#include <string>

#include "ovkdbinone/_st_dbi_conf.h"
#include "ovkmd/ovkplugin.h"
#include "ovknetsrv/_st_netsrv_conf.h"

namespace ovkcppnet {

struct _st_timer_module {
    std::string id;
    std::string name;
    std::string library;
    std::string note;
    _st_dbi_conf dbi;
    bool enabled = true;
    // 1: the record runs on a thread of its own; otherwise on the thread that starts the timer.
    bool own_thread = true;
    std::string text2;
    std::string text3;
    // Runs left; only runs whose plug-in reported true count. 4294967295 is practically endless.
    std::uint32_t run_count = 0;
    std::uint32_t period_seconds = 0;
    std::string note_text;
    std::string text4;
    std::string text5;
    void* mod_handle = nullptr;
    void* dbi_handle = nullptr;
    plugin_factory mod_create = nullptr;
    dbi_factory dbi_create = nullptr;
    ovkplugin* mod_instance = nullptr;
    ovkcppbase::ovkdbi* dbi_instance = nullptr;
};

}  // namespace ovkcppnet
