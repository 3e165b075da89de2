// The configuration class of the program: its proxy settings file "zandrel.xml", and the registration of
// its network services and timer modules at start-up.
#include "common/xml/xml_zandrel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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
#include "platform/link_target.h"
#include "platform/linux_process.h"

namespace ovkproduct {

namespace {

constexpr const char* conf_file_name = "zandrel.xml";
constexpr const char* conf_element_path = "/zandrel/proxy_service";
constexpr const char* damaged_suffix = ".damaged";
// Kept damaged files: "<file>.damaged", then "<file>.damaged.1" and so on.
constexpr unsigned max_damaged_names = 1000;

// Built anew on every call: the start-up directory, which ends in "/", and the file name.
std::string conf_path() {
    std::string path = ovkcppbase::ovkenv::get_string("app.path");
    if (!path.empty() && path.back() != '/') path += '/';
    return path + conf_file_name;
}

// The file itself when "zandrel.xml" is a symbolic link: it is read, kept aside and replaced where it is, so
// the link stays and keeps naming it. The link's own name when it cannot be followed (reading it then fails
// with the reason).
std::string conf_file() {
    const std::string path = conf_path();
    const std::string target = ovkplatform::link_target::resolve(path);
    return target.empty() ? path : target;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What opening the settings file found: the document is ready at the settings element, or the file is
// damaged (not XML, empty, or another root element, so the settings cannot be placed in it), or it could
// not be read. step names the operation that failed, reason says why.
struct conf_document {
    enum { ready, damaged, failed } state = ready;
    const char* step = "";
    std::string reason;
};

// Loads the file when there is one and moves to "/zandrel/proxy_service", creating the elements in memory.
conf_document open_conf(ovkcppbase::ovkxmlobj& xmlobj, const std::string& path) {
    const bool exists = file_exists(path);
    if (exists && xmlobj.load(path) != 0) {
        return {xmlobj.unparsable() ? conf_document::damaged : conf_document::failed, "xmlobj.load",
                xmlobj.error_text()};
    }
    // Without a file the elements are made in memory only; nothing is written.
    if (xmlobj.move(conf_element_path, true) != 0) {
        return {exists ? conf_document::damaged : conf_document::failed, "xmlobj.move", xmlobj.error_text()};
    }
    return {};
}

// The text of the field's first element: none when the element is absent (the field keeps its value), empty
// when the element has no text.
std::optional<std::string> field_text(ovkcppbase::ovkxmlobj& xmlobj, const char* name) {
    if (!xmlobj.node.exists(name)) return std::nullopt;
    std::string text;
    // The element is there, so its read fails only for want of text.
    if (xmlobj.node.get_value(name, text) != 0) text.clear();
    return text;
}

// Renames from to to unless to exists; -1 with errno (EEXIST when it does).
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without that flag: a hard link refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    return ::unlink(from.c_str());
}

// The text as a decimal integer, blanks around it allowed; nothing for anything else.
std::optional<long> parse_decimal(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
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

void xml_zandrel::_read_text(ovkcppbase::ovkxmlobj& xmlobj, const char* name, std::string& field,
                             const std::string& fallback) {
    const std::optional<std::string> text = field_text(xmlobj, name);
    if (!text) return;
    if (text->empty()) {
        OVK_LOG("%s is empty; its default '%s' is used", name, fallback.c_str());
        field = fallback;
        return;
    }
    field = *text;
}

template <typename T>
void xml_zandrel::_read_number(ovkcppbase::ovkxmlobj& xmlobj, const char* name, T& field, long low, long high,
                               T fallback) {
    const std::optional<std::string> text = field_text(xmlobj, name);
    if (!text) return;
    const std::optional<long> value = parse_decimal(*text);
    if (value && *value >= low && *value <= high) {
        field = static_cast<T>(*value);
        return;
    }
    if (text->empty()) {
        OVK_LOG("%s is empty; its default %ld is used", name, static_cast<long>(fallback));
    } else {
        OVK_LOG("%s '%s' is not a number in %ld..%ld; its default %ld is used", name, text->c_str(), low,
                high, static_cast<long>(fallback));
    }
    field = fallback;
}

int xml_zandrel::load_conf(_st_proxy_service& conf) {
    const std::string path = conf_file();
    ovkcppbase::ovkxmlobj xmlobj;
    const conf_document doc = open_conf(xmlobj, path);
    if (doc.state != conf_document::ready) {
        OVK_LOG("%s failed", doc.step);
        if (doc.state == conf_document::damaged) {
            OVK_LOG("'%s' is damaged <%s>; the next save keeps it aside and writes a new one", path.c_str(),
                    doc.reason.c_str());
        } else {
            OVK_LOG("%s; the built-in values stand and nothing is saved over it", doc.reason.c_str());
        }
        return -1;
    }
    // In table order; each field stands alone, so one that is empty or out of range takes its default and
    // the others keep what the file holds.
    const _st_proxy_service defaults;
    const long protocols = _st_proxy_service::protocol_count - 1;
    _read_number(xmlobj, "mode", conf.mode, 1, 2, defaults.mode);
    _read_number(xmlobj, "local_protocol", conf.local_protocol, 0, protocols, defaults.local_protocol);
    _read_text(xmlobj, "local_ipaddr", conf.local_ipaddr, defaults.local_ipaddr);
    _read_number(xmlobj, "local_port", conf.local_port, 1, 65535, defaults.local_port);
    _read_number(xmlobj, "remote_protocol", conf.remote_protocol, 0, protocols, defaults.remote_protocol);
    _read_text(xmlobj, "remote_ipaddr", conf.remote_ipaddr, defaults.remote_ipaddr);
    _read_number(xmlobj, "remote_port", conf.remote_port, 1, 65535, defaults.remote_port);
    return 0;
}

int xml_zandrel::save_conf(const _st_proxy_service& conf) {
    std::string reason;
    return save_conf(conf, reason);
}

int xml_zandrel::save_conf(const _st_proxy_service& conf, std::string& reason) {
    const std::string path = conf_file();
    std::optional<ovkcppbase::ovkxmlobj> xmlobj(std::in_place);
    conf_document doc = open_conf(*xmlobj, path);
    if (doc.state == conf_document::damaged) {
        // Nothing of it can be kept in a new document, so it stays whole beside the new file.
        OVK_LOG("%s failed", doc.step);
        if (_keep_damaged(path, reason) != 0) return -1;
        xmlobj.emplace();
        doc = open_conf(*xmlobj, path);
    }
    if (doc.state != conf_document::ready) {
        OVK_LOG("%s failed", doc.step);
        OVK_LOG("%s; nothing is saved over it", doc.reason.c_str());
        reason = doc.reason;
        return -1;
    }
    // In table order, so a new file lists the elements that way.
    bool added = false;
    if (write_int(*xmlobj, "mode", conf.mode, added) != 0 ||
        write_int(*xmlobj, "local_protocol", conf.local_protocol, added) != 0 ||
        write_text(*xmlobj, "local_ipaddr", conf.local_ipaddr, added) != 0 ||
        write_port(*xmlobj, "local_port", conf.local_port, added) != 0 ||
        write_int(*xmlobj, "remote_protocol", conf.remote_protocol, added) != 0 ||
        write_text(*xmlobj, "remote_ipaddr", conf.remote_ipaddr, added) != 0 ||
        write_port(*xmlobj, "remote_port", conf.remote_port, added) != 0) {
        if (added) {
            OVK_LOG("xmlobj.node.add failed");
        } else {
            OVK_LOG("xmlobj.node.set_value failed");
        }
        reason = "'" + path + "': " + xmlobj->error_text();
        return -1;
    }
    // Nothing has been written before this point, so every earlier failure leaves the file as it was.
    if (file_exists(path)) {
        if (xmlobj->save() != 0) {
            OVK_LOG("xmlobj.save failed");
            reason = xmlobj->error_text();
            return -1;
        }
    } else if (xmlobj->saveto(path) != 0) {
        OVK_LOG("xmlobj.saveto failed");
        reason = xmlobj->error_text();
        return -1;
    }
    return 0;
}

int xml_zandrel::_keep_damaged(const std::string& path, std::string& reason) {
    for (unsigned n = 0; n < max_damaged_names; ++n) {
        const std::string kept = path + damaged_suffix + (n == 0 ? "" : "." + std::to_string(n));
        if (rename_no_replace(path, kept) == 0) {
            OVK_LOG("'%s' cannot be parsed; kept as '%s', a new one is written", path.c_str(), kept.c_str());
            return 0;
        }
        if (errno != EEXIST) {
            reason = "cannot rename '" + path + "' to '" + kept +
                     "': " + ovkplatform::linux_process::errno_text(errno);
            OVK_LOG("'%s' cannot be parsed and %s", path.c_str(), reason.c_str());
            return -1;
        }
    }
    reason = "no free name to keep '" + path + "' aside under";
    OVK_LOG("'%s' cannot be parsed and %s", path.c_str(), reason.c_str());
    return -1;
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
        {proxy_record("nsid.local.proxy", 65535), local_modules, &ovkcppnet::ovkntptcp_create,
         &ovkcppnet::ovkbtpnone_create},
        // The outgoing side: without a server-side module it never listens; its connection limit stays
        // the record's default.
        {proxy_record("nsid.remote.proxy", 0), remote_modules, &ovkcppnet::ovkntptcp_create,
         &ovkcppnet::ovkbtpnone_create},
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
