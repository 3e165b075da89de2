// The registration steps every application's configuration class shares.
#include "common/xml/netsrv_registrar.h"

#include "common/common.mr0101c/common_mr0101c.h"
#include "common/common.mr0102c/common_mr0102c.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovktimer/ovktimer.h"

namespace ovkproduct {

// The record register_services inserts and service_record copies into every service's ldbi and
// rdbi. When two records share the id "db.none", the one inserted first stays, because insert_dbi
// skips an id that is already present.
ovkcppnet::_st_dbi_conf netsrv_registrar::dbi_none() {
    ovkcppnet::_st_dbi_conf dbi;
    dbi.db_id = "db.none";
    dbi.name = "dbi.none";
    dbi.library = "ovkcppbase.dbinone.dll";
    dbi.host = "127.0.0.1";
    dbi.port = 3306;
    dbi.charset = "gbk";
    dbi.min_connections = 4;
    dbi.max_connections = 4;
    return dbi;
}

// Only the id, name and library are set; every other field keeps the struct's default.
ovkcppnet::_st_dbi_conf netsrv_registrar::timer_dbi_none() {
    ovkcppnet::_st_dbi_conf dbi;
    dbi.db_id = "db.none";
    dbi.name = "dbi.none";
    dbi.library = "/com/quorvandel/ovkcppbase/lib/libovkcppbase.dbinone.so";
    return dbi;
}

// The find before the insert keeps duplicate ids out, so register_services and
// register_no_timer_modules can both insert "db.none" in either order.
void netsrv_registrar::insert_dbi(const ovkcppnet::_st_dbi_conf& dbi) {
    if (!ovkcppnet::dbi_conf_registry::find(dbi.db_id)) ovkcppnet::dbi_conf_registry::insert(dbi);
}

const char* netsrv_registrar::register_no_timer_modules(ovkcppnet::ovktimer& timer) {
    insert_dbi(timer_dbi_none());
    // A non-zero result becomes a message and zero becomes null, the same convention
    // register_services and _register_service use.
    return timer.register_module({}) != 0 ? "timer.register_module failed" : nullptr;
}

ovkcppnet::_st_md_conf netsrv_registrar::md_general() {
    return {"md.general", "ovkcppnet.mdgeneral.dll", ""};
}

ovkcppnet::_st_ntp_conf netsrv_registrar::ntp_record(const char* name, const char* library) {
    ovkcppnet::_st_ntp_conf ntp;
    ntp.name = name;
    ntp.library = library;
    return ntp;
}

ovkcppnet::_st_btp_conf netsrv_registrar::btp_record(const char* name, const char* library) {
    ovkcppnet::_st_btp_conf btp;
    btp.name = name;
    btp.library = library;
    return btp;
}

// One io_timeout sets both the send and receive time-outs, and one dbi fills both ldbi and rdbi.
ovkcppnet::_st_netsrv_conf netsrv_registrar::service_record(const char* nsid,
                                                            const ovkcppnet::_st_dbi_conf& dbi,
                                                            std::uint32_t io_timeout,
                                                            std::uint32_t max_connections) {
    ovkcppnet::_st_netsrv_conf conf;
    conf.nsid = nsid;
    conf.rdbi = dbi;
    conf.ldbi = dbi;
    conf.md = md_general();
    conf.iocp_size = 8;
    conf.worker_count = 16;
    // The seeded listen lists; a service without a server-side module never listens on them, and the
    // settings page replaces them before it starts a proxy service.
    conf.ipaddrs = {""};
    conf.ports = {61002};
    conf.recv_bufsize = 65535;
    conf.send_bufsize = 65535;
    conf.connect_timeout = 8;
    conf.send_timeout = io_timeout;
    conf.recv_timeout = io_timeout;
    conf.max_connections = max_connections;
    return conf;
}

ovkcppnet::_st_netsrv_conf netsrv_registrar::mng_http_record(const ovkcppnet::_st_dbi_conf& dbi) {
    // Gives 32 as the send and receive time-out and caps the service at 1024 connections. The HTTP
    // component records come next; the module rows come from mng_http_modules through a
    // service_def.
    ovkcppnet::_st_netsrv_conf conf = service_record("nsid.mng.http", dbi, 32, 1024);
    conf.ntp = ntp_record("ntp.http", "ovkcppnet.ntphttp.dll");
    conf.btp = btp_record("btp.http", "ovkcppnet.btphttp.dll");
    return conf;
}

std::span<const netsrv_registrar::module_def> netsrv_registrar::mng_http_modules() {
    // A function-local static keeps the array alive after the call, so the returned span stays
    // valid.
    static const module_def modules[] = {
        {"0x01-0x01-c", "mr0101c", "common.mr0101c.dll", "http文件下载缓存客户端模块",
         &common_mr0101c_create},
        {"0x01-0x02-c", "mr0102c", "common.mr0102c.dll", "http文件下载本地文件客户端模块",
         &common_mr0102c_create},
    };
    return modules;
}

const char* netsrv_registrar::register_services(const ovkcppnet::_st_dbi_conf& dbi,
                                                std::span<service_def> services) {
    // The dispatcher's and the relays' tuning, read from the environment on the services' threads.
    ovkcppnet::param_map params;
    // Only each entry's value reaches the environment, under the map key; the map itself goes
    // nowhere else.
    params["empty.circle.limit.count"] = {"empty.circle.limit.count", "40960", ""};
    params["empty.circle.sleep.time"] = {"empty.circle.sleep.time", "300", ""};
    for (const auto& [key, param] : params) ovkcppbase::ovkenv::set_string(key, param.value);

    insert_dbi(dbi);
    // Holds only this one dbi. It is published with netsrv_confs only after every service
    // registers, so an early return publishes nothing, even though the services already added stay
    // added.
    const std::map<std::string, ovkcppnet::_st_dbi_conf> dbi_confs{{dbi.db_id, dbi}};
    netsrv_conf_map netsrv_confs;
    // Non-const because _register_service writes completed module rows back into service.conf.
    for (service_def& service : services) {
        if (const char* failed = _register_service(service, netsrv_confs)) return failed;
    }
    ovkcppnet::_publish_confs(dbi_confs, netsrv_confs);
    return nullptr;
}

const char* netsrv_registrar::_register_service(service_def& service, netsrv_conf_map& confs) {
    ovkcppnet::_st_netsrv_conf& conf = service.conf;
    std::map<std::string, ovkcppnet::_st_md_conf> module_info;
    // Keyed by module name, so when two modules share a name, the later one's library and note
    // win.
    for (const module_def& m : service.modules) module_info[m.name] = {m.name, m.library, m.note};
    // The rows carry the name and the route id only; the registrations complete them.
    for (const module_def& m : service.modules) {
        ovkcppnet::_st_module_conf row;
        row.name = m.name;
        row.bsid = m.bsid;
        // Keyed by route id: a repeated bsid overwrites the earlier row.
        conf.modules[m.bsid] = row;
    }
    confs[conf.nsid] = conf;

    const std::string& nsid = conf.nsid;
    ovkcppnet::ovknetsrv::add(conf);
    // The steps run in a fixed order: add, then ldbi, rdbi, ntp, btp, md, then each module. The
    // first failure returns its message and leaves the earlier registrations in place.
    if (ovkcppnet::ovknetsrv::register_ldbi(nsid) != 0) return "netsrv.register_ldbi failed";
    if (ovkcppnet::ovknetsrv::register_rdbi(nsid) != 0) return "netsrv.register_rdbi failed";
    if (ovkcppnet::ovknetsrv::register_ntp(nsid, service.ntp_create) != 0)
        return "netsrv.register_ntp failed";
    if (ovkcppnet::ovknetsrv::register_btp(nsid, service.btp_create) != 0)
        return "netsrv.register_btp failed";
    if (ovkcppnet::ovknetsrv::register_md(nsid) != 0) return "netsrv.register_md failed";
    for (const module_def& m : service.modules) {
        const ovkcppnet::_st_md_conf& info = module_info[m.name];
        ovkcppnet::_st_module_reg reg;
        reg.module.bsid = m.bsid;
        reg.module.name = info.name;
        reg.module.library = info.library;
        reg.module.note = info.note;
        reg.create = m.create;
        // Writes the completed row, with library and note, back into conf, so the final copy in
        // confs carries full rows.
        conf.modules[m.bsid] = reg.module;
        if (ovkcppnet::ovknetsrv::register_module(nsid, reg) != 0) return "netsrv.register_module failed";
    }
    confs[nsid] = conf;
    return nullptr;
}

}  // namespace ovkproduct
