// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#include "common/xml/xml_zandrel.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/common.mr0103c/common_mr0103c.h"
#include "common/common.mr0103s/common_mr0103s.h"
#include "common/xml/netsrv_registrar.h"
#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkbtpnone/ovkbtpnone.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovkntptcp/ovkntptcp.h"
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
    using registrar = netsrv_registrar;
    const ovkcppnet::_st_dbi_conf dbi = registrar::dbi_none();
    // The two proxy services: plain TCP, raw bytes, 86400 s send and receive time-outs.
    const auto proxy_record = [&dbi](const char* nsid, std::uint32_t max_connections) {
        ovkcppnet::_st_netsrv_conf conf = registrar::service_record(nsid, dbi, 86400, max_connections);
        conf.ntp = registrar::ntp_record("ntp.tcp", "ovkcppnet.ntptcp.dll");
        conf.btp = registrar::btp_record("btp.none", "ovkcppnet.btpnone.dll");
        // Both sides on one pool: an outgoing connection opens on its browser connection's I/O thread,
        // so a relay step never crosses threads.
        conf.iocp_share = "iocp.proxy";
        return conf;
    };

    const registrar::module_def local_modules[] = {
        {"0x01-0x03-s", "mr0103s", "common.mr0103s.dll", "http代理转发服务端模块", &common_mr0103s_create}};
    const registrar::module_def remote_modules[] = {
        {"0x01-0x03-c", "mr0103c", "common.mr0103c.dll", "http代理转发客户端模块", &common_mr0103c_create}};
    registrar::service_def services[] = {
        {registrar::mng_http_record(dbi), registrar::mng_http_modules(), &ovkcppnet::ovkntphttp_create,
         &ovkcppnet::ovkbtphttp_create},
        {proxy_record("nsid.local.proxy", 65535), local_modules,
         &ovkcppnet::ovkntptcp_create, &ovkcppnet::ovkbtpnone_create},
        // The outgoing side: without a server-side module it never listens; its connection limit stays
        // the record's default.
        {proxy_record("nsid.remote.proxy", 0), remote_modules,
         &ovkcppnet::ovkntptcp_create, &ovkcppnet::ovkbtpnone_create},
    };
    if (const char* failed = registrar::register_services(dbi, services)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

int xml_zandrel::_init_net_timer(ovkcppnet::ovktimer& timer) {
    // The record registered before under "db.none" stays; the timer gets no module.
    if (const char* failed = netsrv_registrar::register_no_timer_modules(timer)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
