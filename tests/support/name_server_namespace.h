// A resolver of the test's own, made real: the test (or a program of it) runs in a user, network and mount
// namespace of its own whose resolv.conf names only the test's name server (support/namespace_dns.py),
// one that never answers or one that answers the names of its zone (and sends the C library to a TCP side
// that never answers for the names it truncates, or answers over TCP only late), with the test's hosts file
// and nsswitch.conf where it gives them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_test {

class name_server_namespace {
  public:
    struct setup {
        std::string resolv_conf;
        // Absent: the machine's own.
        std::optional<std::string> hosts;
        std::optional<std::string> nsswitch;
        // "name=ipv4[,ipv4...];..." answered (every other name is NXDOMAIN); empty: the server never answers.
        std::string zone;
        // AAAA queries are never answered.
        bool drop_aaaa = false;
        // A name whose queries (its subdomains' too) get truncated answers over UDP, so that the C library
        // asks again over TCP, where the server takes the connection and never answers; empty: none.
        std::string truncated;
        // Seconds after which the server closes a TCP connection it took; 0: never.
        int tcp_hold = 0;
        // Seconds after which each query over TCP is answered as over UDP (never truncated); absent: never.
        std::optional<int> tcp_answer;
        // An IPv4 address beside the loopback's; empty: the loopback alone.
        std::string ipv4;
        // An IPv6 address beside the loopback's; empty: the loopback alone.
        std::string ipv6;
    };

    // A name server that never answers; resolv.conf's options as given.
    static setup silent(const std::string& options);
    // A desktop's resolver: resolv.conf with `search .` (as systemd-resolved writes it), an mDNS-like source
    // (the stand-in module "zandreltest": printer.local at 127.0.0.1) before DNS as nss-mdns installs it,
    // IPv4 only beyond the loopback (k_desktop_ipv4) and a router that never answers AAAA queries. Its zone:
    // router at 127.0.0.1, www.zandrel.test at 127.0.0.1 and k_desktop_ipv4 (the loopback's first, as the C
    // library orders them); time-outs of minutes.
    static constexpr const char* k_desktop_ipv4 = "10.53.0.1";
    static setup desktop();
    // The same desktop as most are, with a link-local IPv6 address (k_desktop_ipv6) beside its IPv4 one, so
    // that the C library asks for AAAA too, and resolv.conf's time-outs of 4 s: a name the router knows
    // takes about three of them (12 s, as getent shows), longer than a connect's deadline of 8 s.
    static constexpr const char* k_desktop_ipv6 = "fe80::1";
    static setup dual_stack_desktop();

    // A name server that answers at once (quick.zandrel.test at 127.0.0.1, every other name NXDOMAIN) but
    // sends the C library to TCP, where it never answers, for k_hanging and its subdomains: the C library
    // never returns for those. resolv.conf's time-outs of a second.
    static constexpr const char* k_hanging = "hang.zandrel.test";
    static setup hanging_tcp();

    // Whether this process runs in such a namespace.
    static bool inside();
    // In a test body: true when the body is to go on here, in the namespace. Outside it runs the current
    // test again in a namespace set up as s (env added to its environment), records that run's outcome, or a
    // skip where no namespace can be made, and returns false.
    static bool run_current_test(const setup& s,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

    // Inside: the queries the name server has taken so far, "NAME TYPE" each (TYPE A or AAAA).
    static std::vector<std::string> queries();
    // Inside: the addresses that `getent ahosts name` gives (the system's own answer), in its order, each
    // once; none when it finds none.
    static std::vector<std::string> system_addresses(const std::string& name);

  private:
    static void _run_inside(const setup& s, const std::vector<std::pair<std::string, std::string>>& env);
};

}  // namespace zandrel_test
