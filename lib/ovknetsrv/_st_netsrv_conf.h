// The plain value records through which a product describes its network services, modules and timer
// modules, the component factory types, and the two process-wide maps of published records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ovkdbinone/_st_dbi_conf.h"

namespace ovkcppbase {
class ovkdbi;
}

namespace ovkcppnet {

class ovkntp;
class ovkbtp;
class ovkmd;
class ovkmodule;

// One parameter; a parameter map repeats the key in the record.
struct _st_param {
    std::string key;
    std::string value;
    std::string note;
};
using param_map = std::map<std::string, _st_param>;

// The dispatcher's component record.
struct _st_md_conf {
    std::string name;
    std::string library;
    std::string note;
};

// The transport's component record.
struct _st_ntp_conf {
    std::string name;
    std::string text2;
    std::string library;
    std::string text4;
    param_map params;
};

// The framing's component record.
struct _st_btp_conf {
    std::string name;
    std::string library;
    std::string text3;
    param_map params;
};

// One module row of a service, keyed by its route id (bsid).
struct _st_module_conf {
    std::string name;
    std::string library;
    std::string note;
    std::string bsid;
    std::string text5;
    param_map params;
};

// Factories: each returns a new object owned by the caller, or null on failure.
using ntp_factory = ovkntp* (*)(std::uint32_t iocp_size);
using btp_factory = ovkbtp* (*)(ovkntp* ntp);
using md_factory = ovkmd* (*)();
using dbi_factory = ovkcppbase::ovkdbi* (*)();
// Called with the service's framing and, in order: the route id, an empty text, the module note, an empty
// text.
using module_factory = ovkmodule* (*)(ovkbtp* btp, const std::string& bsid, const std::string& text2,
                                      const std::string& note, const std::string& text4);

// One module registration; `handle` is set only when the factory came from a loaded library.
struct _st_module_reg {
    _st_module_conf module;
    void* handle = nullptr;
    module_factory create = nullptr;
    std::uint32_t reserved = 0;
};

// The whole configuration of one network service.
struct _st_netsrv_conf {
    std::string nsid;
    _st_dbi_conf rdbi;
    _st_dbi_conf ldbi;
    _st_ntp_conf ntp;
    _st_btp_conf btp;
    _st_md_conf md;
    std::uint32_t iocp_size = 0;
    // Services naming the same pool share one I/O context pool (the first to start sizes it): a
    // connect of one with a parent session of the other then opens on the parent's I/O thread. Empty:
    // a pool of the service's own.
    std::string iocp_share;
    std::uint32_t worker_count = 0;
    std::int32_t addrmode = 1;
    std::vector<std::string> ipaddrs;
    std::vector<std::uint16_t> ports;
    // The six transport settings.
    std::uint32_t recv_bufsize = 0;
    std::uint32_t send_bufsize = 0;
    std::uint32_t connect_timeout = 0;
    std::uint32_t send_timeout = 0;
    std::uint32_t recv_timeout = 0;
    std::uint32_t max_connections = 0;
    bool ssl_on_accept = false;
    std::string text;
    std::map<std::string, _st_module_conf> modules;
};

// Copies of what the product configured; nothing in the system reads them.
extern std::map<std::string, _st_dbi_conf> published_dbi_confs;
extern std::map<std::string, _st_netsrv_conf> published_netsrv_confs;

// Replaces both published maps with copies of the given ones.
void _publish_confs(const std::map<std::string, _st_dbi_conf>& dbi_confs,
                    const std::map<std::string, _st_netsrv_conf>& netsrv_confs);

}  // namespace ovkcppnet
