// The name lookup answered as the system answers it, that never blocks: numeric addresses and names of the
// hosts file, IPv4 first; and in a namespace of the test's own with a real name server: a desktop's
// resolver whose names come out as getent gives them (`search .`, an nsswitch.conf source other than files
// and dns, IPv4 only with a router that drops AAAA queries), a silent name server given up on after
// resolv.conf's time-outs, waits that end by their limit or abort descriptor, and lookups whose cost stays
// bounded however many names are asked for at once.
#include "ovkresolver/ovkresolver.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovkresolver/ovklookups.h"
#include "support/descriptor_count.h"
#include "support/name_server_namespace.h"
#include "support/silent_name_server.h"
#include "support/wait_until.h"

namespace {

using ovkcppbase::ovklookups;
using ovkcppbase::ovkresolver;
using zandrel_test::descriptor_count;
using zandrel_test::name_server_namespace;
using zandrel_test::silent_name_server;
using zandrel_test::wait_until;

// Far below the name servers' own time-outs (minutes), far above any answer.
constexpr int k_prompt_ms = 20000;

std::vector<std::string> addresses_of(const ovkresolver& lookup) {
    std::vector<std::string> addresses;
    for (const auto& e : lookup.endpoints()) addresses.push_back(e.address().to_string());
    return addresses;
}

TEST(OvkResolver, NamesOfTheHostsFileAndNumericAddressesAreFoundAtOnce) {
    struct Case {
        const char* host;
        int family;
        const char* first;
    } cases[] = {{"localhost", AF_UNSPEC, "127.0.0.1"},
                 {"localhost", AF_INET, "127.0.0.1"},
                 {"192.0.2.7", AF_UNSPEC, "192.0.2.7"},
                 {"::1", AF_UNSPEC, "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ovkresolver lookup(c.host, 8080, c.family);
        EXPECT_EQ(ovkresolver::wait_end::done, lookup.wait(-1, 5000));
        ASSERT_FALSE(lookup.endpoints().empty()) << lookup.error();
        EXPECT_EQ(c.first, lookup.endpoints().front().address().to_string());
        EXPECT_EQ(8080, lookup.endpoints().front().port());
        for (const auto& e : lookup.endpoints()) EXPECT_TRUE(c.family != AF_INET || e.address().is_v4());
    }
}

TEST(OvkResolver, ADesktopsNamesAreFoundAsTheSystemFindsThemWithoutWaitingForAAAA) {
    if (!name_server_namespace::run_current_test(name_server_namespace::desktop())) return;
    struct Case {
        const char* host;
        const char* why;
        const char* error;
    } cases[] = {
        {"router", "a single-label name with `search .`", ""},
        {"printer.local", "a name of an nsswitch.conf source other than files and dns", ""},
        {"www.zandrel.test", "two addresses from the name server", ""},
        {"localhost", "the hosts file", ""},
        {"nobody.local", "a .local name its source does not know: the search ends there",
         "Name or service not known"},
        {"nowhere.zandrel.test", "a name nobody knows", "Name or service not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ": " + c.why);
        ovkresolver lookup(c.host, 8080, AF_UNSPEC);
        // The router never answers AAAA queries: a lookup that asked it one would wait for minutes.
        ASSERT_EQ(ovkresolver::wait_end::done, lookup.wait(-1, k_prompt_ms));
        EXPECT_EQ(name_server_namespace::system_addresses(c.host), addresses_of(lookup));
        EXPECT_EQ(c.error, lookup.error());
        for (const auto& e : lookup.endpoints()) EXPECT_EQ(8080, e.port());
    }
    // This machine has no IPv6 beyond its loopback, so no AAAA query was sent at all.
    const std::vector<std::string> queries = name_server_namespace::queries();
    EXPECT_FALSE(queries.empty());
    for (const std::string& q : queries) EXPECT_FALSE(q.ends_with(" AAAA")) << q;
}

TEST(OvkResolver, ASilentNameServerIsWaitedForOnlyAsLongAsTheCallerWants) {
    if (!silent_name_server::run_current_test()) return;
    const int abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(abort_fd, 0);
    {
        ovkresolver lookup(silent_name_server::host, 25, AF_INET);
        EXPECT_FALSE(lookup.done());
        EXPECT_EQ(ovkresolver::wait_end::timed_out, lookup.wait(abort_fd, 300));
        ASSERT_EQ(0, ::eventfd_write(abort_fd, 1));
        EXPECT_EQ(ovkresolver::wait_end::aborted, lookup.wait(abort_fd, 60000));
        EXPECT_FALSE(lookup.done());
    }
    ::close(abort_fd);
}

// resolv.conf's time-outs of one second: the lookup ends as the C library gives up (its reason, as getent
// finds nothing), not by the caller's limit; ended, it keeps nothing open, and one abandoned mid-wait closes
// all it opened when the C library gives up, its thread touching nothing of the caller's (ASan sees that).
TEST(OvkResolver, ASilentNameServerIsGivenUpOnAfterResolvConfsTimeOuts) {
    if (!name_server_namespace::run_current_test(name_server_namespace::silent("timeout:1 attempts:1")))
        return;
    const int before = descriptor_count::of(::getpid());
    {
        ovkresolver lookup(silent_name_server::host, 25, AF_INET);
        ASSERT_EQ(ovkresolver::wait_end::done, lookup.wait(-1, 60000));
        EXPECT_TRUE(lookup.endpoints().empty());
        EXPECT_EQ("Temporary failure in name resolution", lookup.error());
        EXPECT_TRUE(name_server_namespace::system_addresses(silent_name_server::host).empty());
    }
    EXPECT_EQ(before, descriptor_count::of(::getpid()));
    const std::size_t asked = name_server_namespace::queries().size();
    {
        ovkresolver abandoned(silent_name_server::host, 25, AF_UNSPEC);
        // Left while the C library waits for the name server.
        ASSERT_TRUE(wait_until([&] { return name_server_namespace::queries().size() > asked; },
                               std::chrono::seconds(20)));
    }
    EXPECT_TRUE(
        wait_until([&] { return descriptor_count::of(::getpid()) == before; }, std::chrono::seconds(60)));
}

std::size_t queries_for(const std::string& name) {
    std::size_t count = 0;
    for (const std::string& q : name_server_namespace::queries()) count += q.starts_with(name + " ") ? 1 : 0;
    return count;
}

// Every place taken by a lookup of the silent name server, which the C library gives up on after
// resolv.conf's time-outs of one second: many callers asking for one name share one lookup (the name server
// is asked no more than for a name looked up once), lookups that every caller left while they were queued are
// never asked for, and the threads never pass the bound; once the C library has given up, nothing is left.
TEST(OvkResolver, LookupsAreBoundedSharedByNameAndLeaveTheQueueWithTheirCallers) {
    if (!name_server_namespace::run_current_test(name_server_namespace::silent("timeout:1 attempts:1")))
        return;
    // A sanitizer's runtime starts a thread of its own with the first thread made: it is there before the
    // count.
    std::thread([] {}).join();
    const int threads = descriptor_count::threads_of(::getpid());
    const int descriptors = descriptor_count::of(::getpid());
    std::vector<std::unique_ptr<ovkresolver>> lookups;
    for (std::size_t i = 0; i < ovklookups::at_once; ++i) {
        lookups.push_back(
            std::make_unique<ovkresolver>("busy" + std::to_string(i) + ".zandrel.test", 25, AF_INET));
    }
    for (int i = 0; i < 20; ++i)
        lookups.push_back(std::make_unique<ovkresolver>("shared.zandrel.test", 25, AF_INET));
    for (int i = 0; i < 20; ++i) ovkresolver left("left" + std::to_string(i) + ".zandrel.test", 25, AF_INET);
    EXPECT_LE(descriptor_count::threads_of(::getpid()), threads + static_cast<int>(ovklookups::at_once));

    for (const auto& lookup : lookups) {
        ASSERT_EQ(ovkresolver::wait_end::done, lookup->wait(-1, 60000));
        EXPECT_EQ("Temporary failure in name resolution", lookup->error());
    }
    EXPECT_GT(queries_for("busy0.zandrel.test"), 0u);
    EXPECT_EQ(queries_for("busy0.zandrel.test"), queries_for("shared.zandrel.test"));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(0u, queries_for("left" + std::to_string(i) + ".zandrel.test"));
    lookups.clear();
    EXPECT_TRUE(wait_until([&] { return descriptor_count::threads_of(::getpid()) == threads; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(descriptors, descriptor_count::of(::getpid()));
}

}  // namespace
