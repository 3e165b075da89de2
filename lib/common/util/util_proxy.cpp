// Start and stop of the two proxy services from the user's proxy settings (settings page, proxy driver).
#include "common/util/util_proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/util/util_netsrv.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"

namespace ovkproduct {

namespace {

// Host-order IPv4 address of dotted text; false for anything else (host names included).
bool parse_ipv4(const std::string& text, std::uint32_t& addr) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    addr = ntohl(a.s_addr);
    return true;
}

bool is_loopback(std::uint32_t addr) {
    return (addr >> 24) == 127;
}

// Whether addr is the IPv4 address of one of this machine's interfaces.
bool is_interface_address(std::uint32_t addr) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        OVK_LOG("getifaddrs failed <%d: %s>", errno, ovkcppbase::ovkdbglog::last_error_string().c_str());
        return false;
    }
    bool found = false;
    for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        found = ntohl(sin->sin_addr.s_addr) == addr;
    }
    ::freeifaddrs(list);
    return found;
}

// Whether a connection to remote:remote_port reaches the listener on local:local_port itself, so that
// every browser connection would make the proxy connect to itself again and again.
bool is_self_loop(std::uint32_t local, std::uint16_t local_port, std::uint32_t remote,
                  std::uint16_t remote_port) {
    if (local_port != remote_port) return false;
    // A connect to the unspecified address reaches the loopback address.
    if (remote == INADDR_ANY) remote = INADDR_LOOPBACK;
    if (local == INADDR_ANY) return is_loopback(remote) || is_interface_address(remote);
    return remote == local;
}

}  // namespace

int util_proxy::start(const _st_proxy_service& conf) {
    if (conf.mode != 1 && conf.mode != 2) {
        OVK_LOG("invalid proxy mode '%d'", conf.mode);
        OVK_LOG_FAILED();
        return -1;
    }
    std::uint32_t local_addr = 0;
    if (!parse_ipv4(conf.local_ipaddr, local_addr)) {
        OVK_LOG("invalid local address '%s'", conf.local_ipaddr.c_str());
        OVK_LOG_FAILED();
        return -1;
    }
    if (conf.mode == 2) {
        std::uint32_t remote_addr = 0;
        if (!parse_ipv4(conf.remote_ipaddr, remote_addr)) {
            OVK_LOG("invalid remote address '%s'", conf.remote_ipaddr.c_str());
            OVK_LOG_FAILED();
            return -1;
        }
        if (is_self_loop(local_addr, conf.local_port, remote_addr, conf.remote_port)) {
            OVK_LOG("next proxy %s:%u is this proxy's own listener %s:%u", conf.remote_ipaddr.c_str(),
                    conf.remote_port, conf.local_ipaddr.c_str(), conf.local_port);
            OVK_LOG_FAILED();
            return -1;
        }
    }

    ovkcppbase::ovkenv::set_int("proxy.service.mode", conf.mode);
    ovkcppbase::ovkenv::set_string("local.proxy.ipaddr", conf.local_ipaddr);
    ovkcppbase::ovkenv::set_int("local.proxy.port", conf.local_port);
    ovkcppnet::ovknetsrv::set_ipaddr(local_nsid, conf.local_ipaddr);
    ovkcppnet::ovknetsrv::set_port(local_nsid, conf.local_port);
    if (ovkcppbase::ovkenv::get_int("proxy.service.mode") == 1) {
        // The outgoing side only connects out.
        ovkcppnet::ovknetsrv::clear_ipaddrs(remote_nsid);
    } else {
        ovkcppbase::ovkenv::set_string("remote.proxy.ipaddr", conf.remote_ipaddr);
        ovkcppbase::ovkenv::set_int("remote.proxy.port", conf.remote_port);
    }

    // The outgoing side runs before the listener accepts, so no early request finds it missing (502).
    if (util_netsrv::service_start(remote_nsid, {}) != 0) {
        OVK_LOG("util_conf::service_start failed");
        OVK_LOG_FAILED();
        return -1;
    }
    if (util_netsrv::service_start(local_nsid, {}) != 0) {
        OVK_LOG("util_conf::service_start failed");
        // Half a proxy is no proxy: the outgoing side goes again, so the caller's stopped state holds and a
        // new start can start both.
        ovkcppnet::ovknetsrv::destroy(remote_nsid);
        OVK_LOG_FAILED();
        return -1;
    }
    if (conf.local_port == 0) {
        // The system picked the port: the environment names the one the listener really has.
        const std::vector<std::uint16_t> ports = ovkcppnet::ovknetsrv::listen_ports(local_nsid);
        if (!ports.empty()) ovkcppbase::ovkenv::set_int("local.proxy.port", ports.front());
    }
    return 0;
}

void util_proxy::stop() {
    ovkcppnet::ovknetsrv::destroy(local_nsid);
    ovkcppnet::ovknetsrv::destroy(remote_nsid);
}

}  // namespace ovkproduct
