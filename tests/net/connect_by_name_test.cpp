// Connects by name, in a namespace of the test's own with a real name server. A desktop's resolver: names
// the system resolves (a single-label name with `search .`, a name of an nsswitch.conf source other than
// files and dns) are reached well inside the connect deadline although the router drops AAAA queries, and
// a name whose first address refuses is reached at the next. A name server that never answers: the lookup
// holds up no other connect of its I/O thread, it takes as long as the system's resolver takes (the connect's
// deadline starts once the name is resolved), and a service stops at once with such a lookup in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "net_test_support.h"
#include "ovknetsrv/ovknetsrv.h"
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
