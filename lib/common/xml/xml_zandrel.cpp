// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#include "common/xml/xml_zandrel.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/common.mr0103c/common_mr0103c.h"
#include "common/common.mr0103s/common_mr0103s.h"
#include "ovkbtpnone/ovkbtpnone.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/_st_dbi_conf.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntptcp/ovkntptcp.h"
#include "ovktimer/ovktimer.h"
#include "ovkxmlobj/ovkxmlobj.h"

namespace ovkproduct {

namespace {

constexpr const char* conf_file_name = "zandrel.xml";
constexpr const char* conf_element_path = "/zandrel/proxy_service";

// Built anew on every call: the start-up directory, which ends in "/", and the file name.
std::string conf_path() {
    std::string path = ovkcppbase::ovkenv::get_string("app.path");
    if (!path.empty() && path.back() != '/') path += '/';
    return path + conf_file_name;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Reads one field when its element is there; an absent element keeps the field's value.
template <typename T>
int read_field(ovkcppbase::ovkxmlobj& xmlobj, const char* name, T& field) {
    if (!xmlobj.node.exists(name)) return 0;
    return xmlobj.node.get_value(name, field);
}

// Replaces the text of the field's first element, or adds the element when there is none. Numbers are
// written in decimal, ports unsigned.
int write_text(ovkcppbase::ovkxmlobj& xmlobj, const char* name, const std::string& value, bool& added) {
    added = !xmlobj.node.exists(name);
    return added ? xmlobj.node.add(name, value) : xmlobj.node.set_value(name, value);
}

int write_int(ovkcppbase::ovkxmlobj& xmlobj, const char* name, std::int32_t value, bool& added) {
    added = !xmlobj.node.exists(name);
    return added ? xmlobj.node.add(name, value) : xmlobj.node.set_value(name, value);
}

int write_port(ovkcppbase::ovkxmlobj& xmlobj, const char* name, std::uint16_t value, bool& added) {
    added = !xmlobj.node.exists(name);
    return added ? xmlobj.node.add(name, static_cast<std::int32_t>(value))
                 : xmlobj.node.set_value(name, value);
}

}  // namespace

int xml_zandrel::load_conf(_st_proxy_service& conf) {
    const std::string path = conf_path();
    ovkcppbase::ovkxmlobj xmlobj;
    if (file_exists(path) && xmlobj.load(path) != 0) {
        OVK_LOG("xmlobj.load failed");
        return -1;
    }
    // Without a file the elements are made in memory only; nothing is written.
    if (xmlobj.move(conf_element_path, true) != 0) {
        OVK_LOG("xmlobj.move failed");
        return -1;
    }
    // In table order; a failing read leaves the fields before it filled and those after it untouched.
    if (read_field(xmlobj, "mode", conf.mode) != 0 ||
        read_field(xmlobj, "local_protocol", conf.local_protocol) != 0 ||
        read_field(xmlobj, "local_ipaddr", conf.local_ipaddr) != 0 ||
        read_field(xmlobj, "local_port", conf.local_port) != 0 ||
        read_field(xmlobj, "remote_protocol", conf.remote_protocol) != 0 ||
        read_field(xmlobj, "remote_ipaddr", conf.remote_ipaddr) != 0 ||
        read_field(xmlobj, "remote_port", conf.remote_port) != 0) {
        OVK_LOG("xmlobj.node.get_value failed");
        return -1;
    }
    return 0;
}

int xml_zandrel::save_conf(const _st_proxy_service& conf) {
    const std::string path = conf_path();
    ovkcppbase::ovkxmlobj xmlobj;
    if (file_exists(path) && xmlobj.load(path) != 0) {
        OVK_LOG("xmlobj.load failed");
        return -1;
    }
    if (xmlobj.move(conf_element_path, true) != 0) {
        OVK_LOG("xmlobj.move failed");
        return -1;
    }
    // In table order, so a new file lists the elements that way.
    bool added = false;
    if (write_int(xmlobj, "mode", conf.mode, added) != 0 ||
        write_int(xmlobj, "local_protocol", conf.local_protocol, added) != 0 ||
        write_text(xmlobj, "local_ipaddr", conf.local_ipaddr, added) != 0 ||
        write_port(xmlobj, "local_port", conf.local_port, added) != 0 ||
        write_int(xmlobj, "remote_protocol", conf.remote_protocol, added) != 0 ||
        write_text(xmlobj, "remote_ipaddr", conf.remote_ipaddr, added) != 0 ||
        write_port(xmlobj, "remote_port", conf.remote_port, added) != 0) {
        if (added) {
            OVK_LOG("xmlobj.node.add failed");
        } else {
            OVK_LOG("xmlobj.node.set_value failed");
        }
        return -1;
    }
    // Nothing has been written before this point, so every earlier failure leaves the file as it was.
    if (file_exists(path)) {
        if (xmlobj.save() != 0) {
            OVK_LOG("xmlobj.save failed");
            return -1;
        }
    } else if (xmlobj.saveto(path) != 0) {
        OVK_LOG("xmlobj.saveto failed");
        return -1;
    }
    return 0;
}

// ---- Network services and timer modules ----

namespace {

using dbi_conf_map = std::map<std::string, ovkcppnet::_st_dbi_conf>;
using netsrv_conf_map = std::map<std::string, ovkcppnet::_st_netsrv_conf>;

// One module of a service: its route id, its information row and its factory.
struct module_def {
    const char* bsid;
    const char* name;
    const char* library;
    const char* note;
    ovkcppnet::module_factory create;
};

// The settings every service of the program shares; the caller adds the components and the connection limit.
ovkcppnet::_st_netsrv_conf service_record(const char* nsid, const ovkcppnet::_st_dbi_conf& dbi,
                                          std::uint32_t max_connections) {
    ovkcppnet::_st_netsrv_conf conf;
    conf.nsid = nsid;
    conf.rdbi = dbi;
    conf.ldbi = dbi;
    conf.iocp_size = 8;
    conf.worker_count = 16;
    // The seeded listen lists; the settings page replaces them before it starts a proxy service.
    conf.ipaddrs = {""};
    conf.ports = {61002};
    conf.recv_bufsize = 65535;
    conf.send_bufsize = 65535;
    conf.connect_timeout = 8;
    conf.send_timeout = 86400;
    conf.recv_timeout = 86400;
    conf.max_connections = max_connections;
    return conf;
}

// Adds the service with its components and modules to the container and records what it registered in
// confs. Null on success, else the message of the step that failed; the steps before it stay done.
const char* register_service(ovkcppnet::_st_netsrv_conf conf, std::span<const module_def> modules,
                             ovkcppnet::ntp_factory ntp_create, ovkcppnet::btp_factory btp_create,
                             netsrv_conf_map& confs) {
    std::map<std::string, ovkcppnet::_st_md_conf> module_info;
    for (const module_def& m : modules) module_info[m.name] = {m.name, m.library, m.note};
    // The rows carry the name and the route id only; the registrations complete them.
    for (const module_def& m : modules) {
        ovkcppnet::_st_module_conf row;
        row.name = m.name;
        row.bsid = m.bsid;
        conf.modules[m.bsid] = row;
    }
    confs[conf.nsid] = conf;

    const std::string& nsid = conf.nsid;
    ovkcppnet::ovknetsrv::add(conf);
    if (ovkcppnet::ovknetsrv::register_ldbi(nsid) != 0) return "netsrv.register_ldbi failed";
    if (ovkcppnet::ovknetsrv::register_rdbi(nsid) != 0) return "netsrv.register_rdbi failed";
    if (ovkcppnet::ovknetsrv::register_ntp(nsid, ntp_create) != 0) return "netsrv.register_ntp failed";
    if (ovkcppnet::ovknetsrv::register_btp(nsid, btp_create) != 0) return "netsrv.register_btp failed";
    if (ovkcppnet::ovknetsrv::register_md(nsid) != 0) return "netsrv.register_md failed";
    for (const module_def& m : modules) {
        const ovkcppnet::_st_md_conf& info = module_info[m.name];
        ovkcppnet::_st_module_reg reg;
        reg.module.bsid = m.bsid;
        reg.module.name = info.name;
        reg.module.library = info.library;
        reg.module.note = info.note;
        reg.create = m.create;
        conf.modules[m.bsid] = reg.module;
        if (ovkcppnet::ovknetsrv::register_module(nsid, reg) != 0) return "netsrv.register_module failed";
    }
    confs[nsid] = conf;
    return nullptr;
}

}  // namespace

int xml_zandrel::init_net(ovkcppnet::ovktimer& timer) {
    if (_init_net_netsrv() != 0) {
        OVK_LOG("xml_zandrel::_init_net_netsrv failed");
        return -1;
    }
    if (_init_net_timer(timer) != 0) {
        OVK_LOG("xml_zandrel::_init_net_timer failed");
        return -1;
    }
    return 0;
}

int xml_zandrel::_init_net_netsrv() {
    // The dispatcher's and the proxy modules' tuning, read from the environment on the worker threads.
    ovkcppnet::param_map params;
    params["empty.circle.limit.count"] = {"empty.circle.limit.count", "40960", ""};
    params["empty.circle.sleep.time"] = {"empty.circle.sleep.time", "300", ""};
    for (const auto& [key, param] : params) ovkcppbase::ovkenv::set_string(key, param.value);

    const ovkcppnet::_st_md_conf md{"md.general", "ovkcppnet.mdgeneral.dll", ""};
    ovkcppnet::_st_ntp_conf ntp_tcp;
    ntp_tcp.name = "ntp.tcp";
    ntp_tcp.library = "ovkcppnet.ntptcp.dll";
    ovkcppnet::_st_btp_conf btp_none;
    btp_none.name = "btp.none";
    btp_none.library = "ovkcppnet.btpnone.dll";

    ovkcppnet::_st_dbi_conf dbi;
    dbi.db_id = "db.none";
    dbi.name = "dbi.none";
    dbi.library = "ovkcppbase.dbinone.dll";
    dbi.host = "127.0.0.1";
    dbi.port = 3306;
    dbi.charset = "gbk";
    dbi.min_connections = 4;
    dbi.max_connections = 4;
    if (!ovkcppnet::dbi_conf_registry::find(dbi.db_id)) ovkcppnet::dbi_conf_registry::insert(dbi);
    const dbi_conf_map dbi_confs{{dbi.db_id, dbi}};
    netsrv_conf_map netsrv_confs;

    // The management service registers ahead of the two proxy services once the HTTP transport exists.
    const module_def local_modules[] = {
        {"0x01-0x03-s", "mr0103s", "common.mr0103s.dll", "http代理转发服务端模块", &common_mr0103s_create}};
    ovkcppnet::_st_netsrv_conf local = service_record("nsid.local.proxy", dbi, 65535);
    local.ntp = ntp_tcp;
    local.btp = btp_none;
    local.md = md;
    if (const char* failed = register_service(local, local_modules, &ovkcppnet::ovkntptcp_create,
                                              &ovkcppnet::ovkbtpnone_create, netsrv_confs)) {
        OVK_LOG("%s", failed);
        return -1;
    }

    const module_def remote_modules[] = {
        {"0x01-0x03-c", "mr0103c", "common.mr0103c.dll", "http代理转发客户端模块", &common_mr0103c_create}};
    // The outgoing side: without a server-side module it never listens; its connection limit stays the
    // record's default.
    ovkcppnet::_st_netsrv_conf remote = service_record("nsid.remote.proxy", dbi, 0);
    remote.ntp = ntp_tcp;
    remote.btp = btp_none;
    remote.md = md;
    if (const char* failed = register_service(remote, remote_modules, &ovkcppnet::ovkntptcp_create,
                                              &ovkcppnet::ovkbtpnone_create, netsrv_confs)) {
        OVK_LOG("%s", failed);
        return -1;
    }

    ovkcppnet::_publish_confs(dbi_confs, netsrv_confs);
    return 0;
}

int xml_zandrel::_init_net_timer(ovkcppnet::ovktimer& timer) {
    // The record registered before under this id stays; this one only stands in when none was.
    ovkcppnet::_st_dbi_conf dbi;
    dbi.db_id = "db.none";
    dbi.name = "dbi.none";
    dbi.library = "/com/quorvandel/ovkcppbase/lib/libovkcppbase.dbinone.so";
    if (!ovkcppnet::dbi_conf_registry::find(dbi.db_id)) ovkcppnet::dbi_conf_registry::insert(dbi);
    // The program runs no timer module.
    if (timer.register_module({}) != 0) {
        OVK_LOG("timer.register_module failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
