// Start and stop of the two proxy services from the proxy settings, in-process and through the proxy
// driver: where the local service listens, that the outgoing side never listens, the environment the
// modules read, restarts, refused settings (self-loops included) and failed starts.
#include "common/util/util_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/util/util_netsrv.h"
#include "common/xml/_st_proxy_service.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntptcp/ovkpipepool.h"
#include "product/proxy_e2e_support.h"
#include "product/zandrel_process.h"
#include "support/descriptor_count.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/port_holder.h"
#include "support/process_runner.h"
#include "support/tcp_client.h"
#include "support/tcp_listener.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using ovkcppbase::ovkenv;
using ovkcppnet::ovknetsrv;
using ovkproduct::_st_proxy_service;
using ovkproduct::util_proxy;
using zandrel_test::loopback;
using zandrel_test::port_holder;

const char* const k_local = "nsid.local.proxy";
const char* const k_remote = "nsid.remote.proxy";

_st_proxy_service single_level(const std::string& addr, std::uint16_t port) {
    _st_proxy_service conf;
    conf.mode = 1;
    conf.local_ipaddr = addr;
    conf.local_port = port;
    return conf;
}

_st_proxy_service multi_level(const std::string& addr, std::uint16_t port, const std::string& remote_addr,
                              std::uint16_t remote_port) {
    _st_proxy_service conf = single_level(addr, port);
    conf.mode = 2;
    conf.remote_ipaddr = remote_addr;
    conf.remote_port = remote_port;
    return conf;
}

// Whether a connection to addr:port completes (addr a loopback address other than 127.0.0.1 included).
bool connects(const std::string& addr, std::uint16_t port) {
    zandrel_test::tcp_client c;
    return c.connect(port, 3000ms, addr);
}

// An IPv4 address of a non-loopback interface of this machine; empty when there is none.
std::string interface_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (const ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

class UtilProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(product_test::init_zandrel_once().result, 0);
        ovkcppbase::g_dbglog_enabled = 1;
        port = loopback::free_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { util_proxy::stop(); }

    // Marks the environment so that a refused start is seen to leave it alone.
    static void mark_environment() {
        for (const char* key : {"proxy.service.mode", "local.proxy.ipaddr", "local.proxy.port",
                                "remote.proxy.ipaddr", "remote.proxy.port"}) {
            ovkenv::set_string(key, "untouched");
        }
    }
    static void expect_environment_untouched() {
        for (const char* key : {"proxy.service.mode", "local.proxy.ipaddr", "local.proxy.port",
                                "remote.proxy.ipaddr", "remote.proxy.port"}) {
            EXPECT_EQ(ovkenv::get_string(key), "untouched") << key;
        }
    }

    std::uint16_t port = 0;
};

TEST_F(UtilProxy, SingleLevelListensOnlyWhereTheSettingsSay) {
    mark_environment();
    ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", port)), 0);
    EXPECT_TRUE(ovknetsrv::running(k_local));
    EXPECT_TRUE(ovknetsrv::running(k_remote));
    EXPECT_EQ(ovknetsrv::listen_ports(k_local), std::vector<std::uint16_t>{port});
    EXPECT_TRUE(loopback::listening_by(::getpid(), port));
    EXPECT_TRUE(connects("127.0.0.1", port));
    // Bound to 127.0.0.1 alone: another loopback address of the same port finds no listener.
    EXPECT_FALSE(connects("127.0.0.2", port));
    // The outgoing side only connects out; nothing of this process holds the seeded port.
    EXPECT_TRUE(ovknetsrv::listen_ports(k_remote).empty());
    EXPECT_FALSE(loopback::listening_by(::getpid(), 61002));

    EXPECT_EQ(ovkenv::get_string("proxy.service.mode"), "1");
    EXPECT_EQ(ovkenv::get_string("local.proxy.ipaddr"), "127.0.0.1");
    EXPECT_EQ(ovkenv::get_string("local.proxy.port"), std::to_string(port));
    // A single-level start writes no next-proxy entry.
    EXPECT_EQ(ovkenv::get_string("remote.proxy.ipaddr"), "untouched");
    EXPECT_EQ(ovkenv::get_string("remote.proxy.port"), "untouched");
}

TEST_F(UtilProxy, MultiLevelPublishesTheNextProxyAndTheOutgoingSideNeverListens) {
    const std::uint16_t next = loopback::free_port();
    ASSERT_NE(next, 0);
    ASSERT_EQ(util_proxy::start(multi_level("127.0.0.1", port, "127.0.0.1", next)), 0);
    EXPECT_EQ(ovknetsrv::listen_ports(k_local), std::vector<std::uint16_t>{port});
    EXPECT_TRUE(connects("127.0.0.1", port));
    EXPECT_TRUE(ovknetsrv::running(k_remote));
    EXPECT_TRUE(ovknetsrv::listen_ports(k_remote).empty());
    EXPECT_FALSE(loopback::listening_by(::getpid(), 61002));

    EXPECT_EQ(ovkenv::get_string("proxy.service.mode"), "2");
    EXPECT_EQ(ovkenv::get_string("local.proxy.ipaddr"), "127.0.0.1");
    EXPECT_EQ(ovkenv::get_string("local.proxy.port"), std::to_string(port));
    EXPECT_EQ(ovkenv::get_string("remote.proxy.ipaddr"), "127.0.0.1");
    EXPECT_EQ(ovkenv::get_string("remote.proxy.port"), std::to_string(next));
}

TEST_F(UtilProxy, StopThenStartAgainInEitherMode) {
    const std::uint16_t next = loopback::free_port();
    ASSERT_NE(next, 0);
    const _st_proxy_service rounds[] = {single_level("127.0.0.1", port), single_level("127.0.0.1", port),
                                        multi_level("127.0.0.1", port, "127.0.0.1", next),
                                        single_level("127.0.0.1", port)};
    for (const _st_proxy_service& conf : rounds) {
        SCOPED_TRACE(conf.mode);
        zandrel_test::tcp_client open_client;
        ASSERT_EQ(util_proxy::start(conf), 0);
        EXPECT_TRUE(connects("127.0.0.1", port));
        // A connection still open at stop does not keep the next start from binding the port.
        ASSERT_TRUE(open_client.connect(port, 3000ms));
        util_proxy::stop();
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(ovknetsrv::running(k_remote));
        EXPECT_FALSE(loopback::listening_by(::getpid(), port));
    }
}

// Descriptors the process holds, less the idle pipes the splice pool keeps for the next tunnels.
int open_descriptors() {
    return zandrel_test::descriptor_count::of(::getpid()) -
           2 * static_cast<int>(ovkcppnet::ovkpipepool::instance().idle());
}

// A tunnel through the proxy at port that asks the origin for path; the CONNECT answer is read.
std::unique_ptr<zandrel_test::tcp_client> open_tunnel(std::uint16_t port, const std::string& origin,
                                                      const std::string& request) {
    auto tunnel = std::make_unique<zandrel_test::tcp_client>();
    if (!tunnel->connect(port) || !tunnel->send_all("CONNECT " + origin + " HTTP/1.1\r\n\r\n" + request) ||
        tunnel->recv_exact(zandrel_test::k_connect_answer.size(), zandrel_test::k_io_wait) !=
            zandrel_test::k_connect_answer) {
        return nullptr;
    }
    return tunnel;
}

// Both services share one I/O pool, so each pair lives on one I/O thread: tearing either service down
// first while tunnels carry data ends every tunnel, leaves the pool to the other, and a restart relays
// again with every descriptor given back.
TEST_F(UtilProxy, LiveTunnelsEndCleanlyWhicheverServiceStopsFirst) {
    zandrel_test::nginx_server web;
    ASSERT_TRUE(web.start());
    constexpr std::size_t size = 16u << 20;
    ASSERT_FALSE(web.write_pattern_file("live.bin", size, 7).empty());
    const std::string get = "GET /live.bin HTTP/1.1\r\nHost: x\r\n";
    const int baseline = open_descriptors();
    for (const char* first : {k_local, k_remote}) {
        SCOPED_TRACE(first);
        ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", port)), 0);
        std::vector<std::unique_ptr<zandrel_test::tcp_client>> tunnels;
        for (int i = 0; i < 6; ++i) {
            tunnels.push_back(open_tunnel(port, web.authority(), get + "\r\n"));
            ASSERT_NE(tunnels.back(), nullptr);
            ASSERT_FALSE(tunnels.back()->recv_exact(64 * 1024, zandrel_test::k_io_wait).empty());
        }
        ovknetsrv::destroy(first);
        for (auto& t : tunnels) {
            t->recv_until_close(zandrel_test::k_io_wait);
            EXPECT_TRUE(t->peer_closed());
        }
        tunnels.clear();
        util_proxy::stop();

        ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", port)), 0);
        auto again = open_tunnel(port, web.authority(), get + "Connection: close\r\n\r\n");
        ASSERT_NE(again, nullptr);
        const std::string answer = again->recv_until_close(zandrel_test::k_io_wait);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_GT(answer.size(), size);
        // Each pair lives on one I/O thread, so the tunnel's bytes went through a pipe of the splice pool.
        EXPECT_GT(ovkcppnet::ovkpipepool::instance().idle(), 0u);
        again.reset();
        util_proxy::stop();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (open_descriptors() > baseline && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LE(open_descriptors(), baseline);
    }
}

// A browser's connection through the proxy and a connection the proxy opened at the far end (the origin of
// a tunnel, or the next proxy, which a multi-level proxy passes every byte to as it is).
struct relayed_pair {
    std::unique_ptr<zandrel_test::tcp_client> browser;
    std::unique_ptr<zandrel_test::tcp_client> far;
};

// Opens n pairs through the proxy at port to far_end, each with bytes relayed both ways already; empty when
// one of them could not be opened.
std::vector<relayed_pair> open_pairs(std::uint16_t port, zandrel_test::tcp_listener& far_end, bool multi,
                                     std::size_t n) {
    using zandrel_test::k_io_wait;
    const std::string head = "CONNECT 127.0.0.1:" + std::to_string(far_end.port()) + " HTTP/1.1\r\n\r\n";
    std::vector<relayed_pair> pairs(n);
    for (relayed_pair& p : pairs) {
        p.browser = std::make_unique<zandrel_test::tcp_client>();
        if (!p.browser->connect(port) || !p.browser->send_all(head)) return {};
    }
    // Accepted in the order the proxy connects them, which need not be the browsers' order: no step here or
    // in the test asks which far end is whose.
    for (relayed_pair& p : pairs) {
        p.far = far_end.accept(k_io_wait);
        if (!p.far || (multi && p.far->recv_until("\r\n\r\n", k_io_wait) != head)) return {};
    }
    for (relayed_pair& p : pairs) {
        if (!multi && p.browser->recv_exact(zandrel_test::k_connect_answer.size(), k_io_wait) !=
                          zandrel_test::k_connect_answer) {
            return {};
        }
        if (!p.far->send_all("ping") || !p.browser->send_all("pong")) return {};
    }
    for (relayed_pair& p : pairs) {
        if (p.browser->recv_exact(4, k_io_wait) != "ping" || p.far->recv_exact(4, k_io_wait) != "pong")
            return {};
    }
    return pairs;
}

// Sessions a service holds beyond the one waiting in each pending accept.
std::uint32_t open_sessions(const char* nsid) {
    return ovknetsrv::connections(nsid, ovkcppnet::nrNetworkRoleWithServer) +
           ovknetsrv::connections(nsid, ovkcppnet::nrNetworkRoleWithClient) -
           static_cast<std::uint32_t>(ovknetsrv::listen_ports(nsid).size());
}

// Pairs relay through one pipe per direction, each direction touching both services' sessions. One side
// of every pair resets at once and the service that holds that side stops in the middle of it, round
// after round, while the other service runs on: each direction that was ending then ends without touching
// the stopped service, the other service lets the far half of every pair go and relays again once the
// stopped one is back, and nothing is left once both have stopped.
TEST_F(UtilProxy, AServiceStoppedWhilePairsEndLeavesTheOtherWhole) {
    struct stop_case {
        const char* name;
        bool multi;
        // The browsers reset and the local service stops, or the far ends and the outgoing one.
        bool browsers_reset;
    };
    const stop_case cases[] = {
        {"single-level, browsers reset", false, true},
        {"single-level, far ends reset", false, false},
        {"multi-level, browsers reset", true, true},
        {"multi-level, far ends reset", true, false},
    };
    constexpr int rounds = 15;
    constexpr std::size_t pairs_per_round = 24;
    zandrel_test::tcp_listener far_end;
    ASSERT_NE(far_end.port(), 0);
    const int baseline = open_descriptors();
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* const stopped = c.browsers_reset ? k_local : k_remote;
        const char* const other = c.browsers_reset ? k_remote : k_local;
        ASSERT_EQ(util_proxy::start(c.multi ? multi_level("127.0.0.1", port, "127.0.0.1", far_end.port())
                                            : single_level("127.0.0.1", port)),
                  0);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            std::vector<relayed_pair> pairs = open_pairs(port, far_end, c.multi, pairs_per_round);
            ASSERT_EQ(pairs.size(), pairs_per_round);
            for (relayed_pair& p : pairs) (c.browsers_reset ? p.browser : p.far)->abort();
            ovknetsrv::destroy(stopped);
            for (relayed_pair& p : pairs) {
                zandrel_test::tcp_client& left = c.browsers_reset ? *p.far : *p.browser;
                left.recv_until_close(zandrel_test::k_io_wait);
                EXPECT_TRUE(left.peer_closed()) << left.error();
            }
            EXPECT_TRUE(zandrel_test::wait_until([other] { return open_sessions(other) == 0; }))
                << open_sessions(other) << " sessions left";
            ASSERT_EQ(ovkproduct::util_netsrv::service_start(stopped, {}), 0);
        }
        util_proxy::stop();
    }
    EXPECT_TRUE(zandrel_test::wait_until([baseline] { return open_descriptors() <= baseline; }))
        << open_descriptors() << " descriptors open, " << baseline << " before";
}

TEST_F(UtilProxy, PortZeroListensOnAPortOfTheSystemsChoosingAndNamesIt) {
    ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", 0)), 0);
    const std::vector<std::uint16_t> ports = ovknetsrv::listen_ports(k_local);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0], 0);
    EXPECT_TRUE(connects("127.0.0.1", ports[0]));
    EXPECT_EQ(ovkenv::get_string("local.proxy.port"), std::to_string(ports[0]));
}

// A next proxy that is the local listener itself would make every connection loop back into the proxy.
TEST_F(UtilProxy, MultiLevelStartToItselfIsRefusedAndChangesNothing) {
    struct loop_case {
        const char* local;
        const char* remote;
        bool other_port;
        bool refused;
    };
    std::vector<loop_case> cases = {
        {"127.0.0.1", "127.0.0.1", false, true},
        {"127.0.0.1", "0.0.0.0", false, true},
        {"0.0.0.0", "127.0.0.1", false, true},
        {"0.0.0.0", "127.4.5.6", false, true},
        {"0.0.0.0", "0.0.0.0", false, true},
        // Another port or another address is another listener.
        {"127.0.0.1", "127.0.0.1", true, false},
        {"127.0.0.1", "127.0.0.2", false, false},
        {"0.0.0.0", "127.0.0.1", true, false},
    };
    const std::string own = interface_address();
    if (!own.empty()) cases.push_back({"0.0.0.0", own.c_str(), false, true});

    for (const loop_case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " -> " + c.remote + (c.other_port ? " (other port)" : ""));
        const std::uint16_t remote_port =
            c.other_port ? static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1) : port;
        mark_environment();
        product_test::log_probe log;
        const int result = util_proxy::start(multi_level(c.local, port, c.remote, remote_port));
        if (!c.refused) {
            EXPECT_EQ(result, 0);
            util_proxy::stop();
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(ovknetsrv::running(k_remote));
        EXPECT_FALSE(loopback::listening_by(::getpid(), port));
        expect_environment_untouched();
        EXPECT_TRUE(log.logged("ovkproduct::util_proxy::start",
                               std::string("next proxy ") + c.remote + ":" + std::to_string(port) +
                                   " is this proxy's own listener " + c.local + ":" + std::to_string(port)));
        EXPECT_TRUE(log.logged("ovkproduct::util_proxy::start", "ovkproduct::util_proxy::start failed"));
    }
}

TEST_F(UtilProxy, BadSettingsAreRefusedBeforeAnythingChanges) {
    struct bad_case {
        _st_proxy_service conf;
        std::string message;
    };
    _st_proxy_service bad_mode = single_level("127.0.0.1", port);
    bad_mode.mode = 3;
    const bad_case cases[] = {
        {bad_mode, "invalid proxy mode '3'"},
        {single_level("localhost", port), "invalid local address 'localhost'"},
        {single_level("127.0.0", port), "invalid local address '127.0.0'"},
        {single_level("", port), "invalid local address ''"},
        {multi_level("127.0.0.1", port, "proxy.example", 3128), "invalid remote address 'proxy.example'"},
        {multi_level("127.0.0.1", port, "::1", 3128), "invalid remote address '::1'"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        mark_environment();
        product_test::log_probe log;
        EXPECT_EQ(util_proxy::start(c.conf), -1);
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(ovknetsrv::running(k_remote));
        expect_environment_untouched();
        EXPECT_TRUE(log.logged("ovkproduct::util_proxy::start", c.message));
    }
}

TEST_F(UtilProxy, LocalPortInUseFailsStartsNothingAndLeavesNothingBehind) {
    std::uint16_t taken = 0;
    {
        port_holder holder;
        taken = holder.port();
        ASSERT_NE(taken, 0);
        product_test::log_probe log;
        EXPECT_EQ(util_proxy::start(single_level("127.0.0.1", taken)), -1);
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(ovknetsrv::running(k_remote))
            << "a listener that cannot start takes the outgoing side back with it";
        EXPECT_TRUE(log.logged("ovkproduct::util_proxy::start", "util_conf::service_start failed"));
    }
    // The failed start undid itself: once the port is free the same settings start.
    ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", taken)), 0);
    EXPECT_TRUE(connects("127.0.0.1", taken));
}

// The outgoing side starts before the listener, so no accepted request finds it missing; when it cannot
// start, the listener never opens, nothing is left half started and the next start works.
TEST_F(UtilProxy, OutgoingStartFailureRollsTheListenerBack) {
    ASSERT_EQ(ovkproduct::util_netsrv::service_start(k_remote, {}), 0);
    product_test::log_probe log;
    EXPECT_EQ(util_proxy::start(single_level("127.0.0.1", port)), -1);
    EXPECT_FALSE(ovknetsrv::running(k_local));
    EXPECT_FALSE(connects("127.0.0.1", port));
    EXPECT_TRUE(log.logged("ovkproduct::util_proxy::start", "util_conf::service_start failed"));
    util_proxy::stop();
    EXPECT_FALSE(ovknetsrv::running(k_remote));
    ASSERT_EQ(util_proxy::start(single_level("127.0.0.1", port)), 0);
    EXPECT_TRUE(connects("127.0.0.1", port));
}

// ---- The proxy driver ----

class ProxyDriver : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(state.ok()); }

    std::unique_ptr<zandrel_test::process_runner> launch(const std::vector<std::string>& args) {
        zandrel_test::process_runner::options opts;
        opts.argv.push_back(ZANDREL_PROXY_DRIVER);
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.env_set = {{"XDG_STATE_HOME", state.path()}};
        opts.cwd = state.path();
        opts.stdout_path = state.file("driver.out");
        opts.stderr_path = state.file("driver.err");
        auto p = std::make_unique<zandrel_test::process_runner>(opts);
        EXPECT_TRUE(p->start());
        return p;
    }

    // The port of the driver's "listening 127.0.0.1:<port>" line; 0 when none came in time.
    static std::uint16_t listening_port(zandrel_test::process_runner& p) {
        const std::string prefix = "listening 127.0.0.1:";
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline;) {
            const std::string out = p.read_stdout();
            if (out.ends_with("\n")) {
                if (!out.starts_with(prefix)) return 0;
                return static_cast<std::uint16_t>(std::stoul(out.substr(prefix.size())));
            }
            if (!p.running()) return 0;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    zandrel_test::temp_dir state{"zandrel-driver"};
};

TEST_F(ProxyDriver, StartsPrintsItsPortAcceptsAndExitsCleanlyOnSignal) {
    const std::uint16_t next = loopback::free_port();
    ASSERT_NE(next, 0);
    struct run_case {
        std::vector<std::string> args;
        int sig;
    };
    const run_case cases[] = {
        {{"--mode", "single", "--local", "127.0.0.1:0"}, SIGTERM},
        {{"--mode", "multi", "--local", "127.0.0.1:0", "--remote", "127.0.0.1:" + std::to_string(next)},
         SIGINT},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto driver = launch(c.args);
        const std::uint16_t port = listening_port(*driver);
        ASSERT_NE(port, 0) << driver->status_text() << ": " << driver->read_stdout()
                           << driver->read_stderr(2000);
        ASSERT_TRUE(driver->wait_listening(port, 30s));
        zandrel_test::tcp_client client;
        ASSERT_TRUE(client.connect(port, 5000ms)) << client.error();
        driver->signal(c.sig);
        ASSERT_TRUE(driver->wait_for(60s)) << "still running after the signal";
        EXPECT_TRUE(driver->exited()) << driver->status_text();
        EXPECT_EQ(driver->exit_code(), 0) << driver->read_stderr(2000);
    }
}

TEST_F(ProxyDriver, RefusesBadArgumentsAndFailedStartsWithExitCodeOne) {
    port_holder holder;
    ASSERT_NE(holder.port(), 0);
    const std::string taken = std::to_string(holder.port());
    const std::uint16_t free = loopback::free_port();
    ASSERT_NE(free, 0);
    const std::string self = "127.0.0.1:" + std::to_string(free);
    struct bad_case {
        std::vector<std::string> args;
        std::string message;
    };
    const bad_case cases[] = {
        {{"--mode", "single"}, "--mode and --local are required"},
        {{"--mode", "both", "--local", "127.0.0.1:0"}, "--mode is single or multi"},
        {{"--mode", "single", "--local", "localhost:8080"}, "--local wants"},
        {{"--mode", "single", "--local", "127.0.0.1:65536"}, "--local wants"},
        {{"--mode", "multi", "--local", "127.0.0.1:0"}, "--mode multi needs --remote"},
        {{"--mode", "multi", "--local", "127.0.0.1:0", "--remote", "127.0.0.1:0"}, "--remote wants"},
        {{"--mode", "single", "--local", "127.0.0.1:0", "--remote", "127.0.0.1:80"}, "--remote is only for"},
        {{"--mode", "single", "--local", "127.0.0.1:" + taken},
         "starting the proxy services on 127.0.0.1:" + taken},
        {{"--mode", "multi", "--local", self, "--remote", self}, "starting the proxy services on " + self},
    };
    for (const bad_case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto driver = launch(c.args);
        ASSERT_TRUE(driver->wait_for(60s));
        EXPECT_TRUE(driver->exited()) << driver->status_text();
        EXPECT_EQ(driver->exit_code(), 1);
        EXPECT_NE(driver->read_stderr().find(c.message), std::string::npos) << driver->read_stderr();
        EXPECT_EQ(driver->read_stdout(), "");
    }
}

}  // namespace
