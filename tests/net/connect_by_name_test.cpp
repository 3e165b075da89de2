// Connects by name, in a namespace of the test's own with a real name server. A desktop's resolver: names
// the system resolves (a single-label name with `search .`, a name of an nsswitch.conf source other than
// files and dns) are reached well inside the connect deadline although the router drops AAAA queries, and
// a name whose first address refuses is reached at the next. A name server that never answers: the lookup
// holds up no other connect of its I/O thread, it takes as long as the system's resolver takes (the connect's
// deadline starts once the name is resolved), and a service stops at once with such a lookup in flight. A
// connect that goes through just as its address's turn ends is kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net_test_support.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkresolver/ovkresolver.h"
#include "ovksocktcp/ovksock.h"
#include "support/name_server_namespace.h"
#include "support/silent_name_server.h"
#include "test_modules.h"

namespace {

using namespace ovkcppnet;
using nettest::service;
using nettest::service_options;
using zandrel_test::name_server_namespace;
using zandrel_test::silent_name_server;

// Far below the name server's own time-outs (minutes), far above a prompt stop.
constexpr auto k_prompt = std::chrono::seconds(20);

service_options one_thread(std::uint32_t connect_timeout) {
    service_options o;
    o.nsid = nettest::unique_nsid("lookup");
    o.listen = false;
    o.iocp_size = 1;
    o.modules = {{"0x02-0x01-c", &nettest::idle_module::create}};
    o.connect_timeout = connect_timeout;
    return o;
}

using connect_result = std::shared_ptr<std::promise<std::pair<int, std::string>>>;

connect_result connect(const service& svc, const std::string& host, std::uint16_t port) {
    auto result = std::make_shared<std::promise<std::pair<int, std::string>>>();
    const ovksession* session = ovknetsrv::create_async_request(
        host, port, svc.nsid(), "0x02-0x01-c", 0, "", nullptr, false, false,
        [result](ovksession*, ovksession* s) {
            result->set_value({s->errcode.load(), s->errstr()});
        },
        nullptr);
    if (session == nullptr) result->set_value({1, "not started"});
    return result;
}

std::pair<int, std::string> get(const connect_result& result) {
    auto f = result->get_future();
    if (f.wait_for(k_prompt) != std::future_status::ready) return {0, "no connect event in time"};
    return f.get();
}

TEST(OvkNtpConnectByName, ADesktopsNamesAreReachedInsideTheDeadlineAndARefusingAddressGivesWayToTheNext) {
    if (!name_server_namespace::run_current_test(name_server_namespace::desktop())) return;
    struct Case {
        const char* host;
        const char* listening_on;
        const char* why;
    } cases[] = {
        {"router", "127.0.0.1", "a single-label name with `search .`"},
        {"printer.local", "127.0.0.1", "a name of an nsswitch.conf source other than files and dns"},
        {"www.zandrel.test", name_server_namespace::k_desktop_ipv4, "its first address, 127.0.0.1, refuses"},
    };
    // The proxy's connect deadline.
    service svc(one_thread(8));
    ASSERT_TRUE(svc.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ": " + c.why);
        nettest::raw_listener listener(64, c.listening_on);
        ASSERT_GT(listener.port(), 0);
        const auto connected = get(connect(svc, c.host, listener.port()));
        EXPECT_EQ(0, connected.first) << connected.second;
        const int accepted = listener.accept_one(std::chrono::seconds(0));
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) ::close(accepted);
    }
}

// Whether a connect of this network namespace waits for the answer to its SYN to ipv4:port (SYN_SENT in the
// kernel's table, which writes the address as it lies in memory and the port in hexadecimal).
bool syn_sent_to(const char* ipv4, std::uint16_t port) {
    in_addr address{};
    if (::inet_pton(AF_INET, ipv4, &address) != 1) return false;
    char remote_and_state[32];
    std::snprintf(remote_and_state, sizeof remote_and_state, "%08X:%04X 02", address.s_addr,
                  static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        if (line.find(remote_and_state) != std::string::npos) return true;
    }
    return false;
}

// What the I/O thread is held for, and what it found.
struct held_thread {
    nettest::raw_listener first{0, "127.0.0.3"};
    std::vector<int> fillers;
    std::atomic<int> accepted{-1};

    ~held_thread() {
        for (int fd : fillers) ::close(fd);
        if (accepted.load() >= 0) ::close(accepted.load());
    }
};

// A name whose first address answers a SYN only once its turn has ended, the next address refusing. The
// connect goes through in the kernel while the I/O thread is busy with other handlers, after the pass of its
// loop that found the turn's timer expired: the timer's handler runs first, the connect's completion after
// it. The connection is kept, not closed for the next address. The I/O thread is held here as other
// sessions' handlers would hold it: from just past the turn's end until the kernel has made the connection.
TEST(OvkNtpConnectByName, AConnectMadeAsItsTurnEndsIsKept) {
    name_server_namespace::setup names;
    names.resolv_conf = "nameserver 127.0.0.1\n";
    names.nsswitch = "hosts: files\n";
    names.hosts = "127.0.0.3 two.test\n127.0.0.4 two.test\n";
    if (!name_server_namespace::run_current_test(names)) return;
    // The kernel sends a dropped SYN again at 1, 2 (or 3) and 3 s: the turn, half the deadline, ends before
    // the try at 3 s, which comes well inside the deadline.
    constexpr std::uint32_t deadline = 4;
    const auto turn = ovkcppbase::ovkresolver::address_turn(std::chrono::seconds(deadline));
    service svc(one_thread(deadline));
    ASSERT_TRUE(svc.started());
    auto held = std::make_shared<held_thread>();
    const std::uint16_t port = held->first.port();
    ASSERT_GT(port, 0);
    // The first address drops every SYN while its queue is full.
    ASSERT_EQ(0, nettest::fill_accept_queue(port, held->fillers, "127.0.0.3"));
    auto result = std::make_shared<std::promise<std::pair<int, std::string>>>();
    ovksession* session = ovknetsrv::create_async_request(
        "two.test", port, svc.nsid(), "0x02-0x01-c", 0, "", nullptr, false, false,
        [result](ovksession*, ovksession* s) {
            result->set_value({s->errcode.load(), s->errstr()});
        },
        nullptr);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(nettest::wait_until([&] { return syn_sent_to("127.0.0.3", port); }));
    const auto turn_ends = std::chrono::steady_clock::now() + turn;
    boost::asio::io_context& io = session->sock_ptr()->io_context();
    boost::asio::post(io, [&io, held, turn_ends] {
        std::this_thread::sleep_until(turn_ends + std::chrono::milliseconds(250));
        // Queued behind the loop's next pass, which finds the turn's timer expired and queues its handler
        // behind this one.
        boost::asio::post(io, [held] {
            // The queue has room again: the SYN's next try makes the connection.
            for (int i = 0; i < static_cast<int>(held->fillers.size()); ++i)
                ::close(held->first.accept_one());
            held->accepted.store(held->first.accept_one(std::chrono::seconds(2)));
        });
    });
    const auto connected = get(result);
    EXPECT_LE(0, held->accepted.load()) << "the first address did not take the connection in time";
    EXPECT_EQ(0, connected.first) << connected.second;
}

// The plain TCP transport (the proxy's) and the HTTP one (the HTTP client's) alike.
TEST(OvkNtpSilentNameServer, ALookupHoldsUpNothingAndLeavesWithTheService) {
    if (!silent_name_server::run_current_test()) return;
    nettest::raw_listener listener;
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "HTTP" : "plain TCP");
        // One I/O thread: the silent lookup and a connect by a name of the hosts file share it.
        service_options o = one_thread(120);
        o.http = http;
        auto slow = std::make_unique<service>(o);
        ASSERT_TRUE(slow->started());
        auto waiting = connect(*slow, silent_name_server::host, 80);
        const auto local = get(connect(*slow, "localhost", listener.port()));
        EXPECT_EQ(0, local.first) << local.second;
        EXPECT_EQ(std::future_status::timeout, waiting->get_future().wait_for(std::chrono::milliseconds(0)));

        // The service goes at once, its lookup still waiting for the name server.
        const auto start = std::chrono::steady_clock::now();
        slow.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, k_prompt);
    }
}

// resolv.conf's time-outs of two seconds and a connect deadline of one: the name is looked up for as long as
// the system's resolver takes, as for every other program, and the C library's own reason ends it (getent
// finds nothing either); the deadline would bound only the connect that follows.
TEST(OvkNtpSilentNameServer, ALookupTakesTheSystemsTimeOutsNotTheConnectsDeadline) {
    if (!name_server_namespace::run_current_test(name_server_namespace::silent("timeout:2 attempts:1")))
        return;
    service quick(one_thread(1));
    ASSERT_TRUE(quick.started());
    const auto failed = get(connect(quick, silent_name_server::host, 80));
    EXPECT_EQ(-1, failed.first);
    EXPECT_EQ(std::string("resolve '") + silent_name_server::host +
                  "' failed: Temporary failure in name resolution",
              failed.second);
    EXPECT_TRUE(name_server_namespace::system_addresses(silent_name_server::host).empty());
}

}  // namespace
