// The name lookup answered as the system answers it, that never blocks: numeric addresses and names of the
// hosts file, IPv4 first; and in a namespace of the test's own with a real name server: a desktop's
// resolver whose names come out as getent gives them (`search .`, an nsswitch.conf source other than files
// and dns, IPv4 only with a router that drops AAAA queries), a silent name server given up on after
// resolv.conf's time-outs, waits that end by their limit or abort descriptor, lookups whose cost stays
// bounded however many names are asked for at once, and a name server whose TCP side never answers, where the
// C library never returns: its lookups fail by their bound, hold up no other name, and the threads left
// inside the C library stay within their ceiling. The bound: the C library's own time from resolv.conf's
// options.
#include "ovkresolver/ovkresolver.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ovkresolver/ovklookup_time.h"
#include "ovkresolver/ovklookups.h"
#include "support/descriptor_count.h"
#include "support/name_server_namespace.h"
#include "support/silent_name_server.h"
#include "support/wait_until.h"

namespace {

using ovkcppbase::ovklookup_time;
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

TEST(OvkLookupTime, TheCLibrarysWaitsAddUpAsItsResolverSpendsThem) {
    using std::chrono::seconds;
    struct Case {
        ovklookup_time::options options;
        std::chrono::milliseconds time;
        const char* why;
    } cases[] = {
        {{5, 2, 1, 0},
         seconds(20),
         "the defaults, one server: 5 s in each round when it is silent, 10 s more when it drops AAAA"},
        {{4, 1, 1, 1},
         seconds(24),
         "timeout:4 attempts:1, `search .`: three waits of 4 s when AAAA is dropped, two names"},
        {{5, 2, 3, 0},
         seconds(40),
         "three servers: 5, 10/3 and 20/3 s in each of two rounds, and twice the longest"},
        {{1, 1, 1, 0, true},
         ovklookup_time::no_time_of_its_own,
         "use-vc: over TCP the C library waits as long as the server keeps the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.time, ovklookup_time::of(c.options));
    }
}

TEST(OvkLookupTime, ResolvConfIsReadAsTheCLibraryReadsItAndReadAgainOnceItChanges) {
    name_server_namespace::setup s;
    s.resolv_conf =
        "nameserver 127.0.0.1\nnameserver 127.0.0.2\nsearch a.zandrel.test b.zandrel.test\n"
        "options timeout:3 attempts:2\n";
    if (!name_server_namespace::run_current_test(s)) return;
    const ovklookup_time::options read = ovklookup_time::read();
    EXPECT_EQ(3, read.retrans);
    EXPECT_EQ(2, read.retry);
    EXPECT_EQ(2, read.servers);
    EXPECT_EQ(2, read.search);
    EXPECT_FALSE(read.tcp_only);
    ovklookup_time time;
    EXPECT_EQ(ovklookup_time::of(read), time.current());
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    EXPECT_EQ(std::chrono::seconds(3), time.current());
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "nameserver 127.0.0.1\noptions use-vc timeout:1 attempts:1\n";
    EXPECT_TRUE(ovklookup_time::read().tcp_only);
    EXPECT_EQ(ovklookup_time::no_time_of_its_own, time.current());
}

// With use-vc every query goes over TCP, where the C library sets no time of its own: a name server that
// answers each query after 4 s (8 s for A and AAAA, past the 5 s that resolv.conf's time-outs of a second
// would give) is waited for, and the name is found as getent finds it.
TEST(OvkResolver, OverTcpOnlyTheCLibraryIsWaitedForAsLongAsItTakes) {
    name_server_namespace::setup s;
    s.resolv_conf = "nameserver 127.0.0.1\noptions use-vc timeout:1 attempts:1\n";
    s.zone = "slow.zandrel.test=127.0.0.1";
    s.tcp_answer = 4;
    if (!name_server_namespace::run_current_test(s)) return;
    auto system = std::async(std::launch::async,
                             [] { return name_server_namespace::system_addresses("slow.zandrel.test"); });
    ovkresolver lookup("slow.zandrel.test", 80, AF_UNSPEC);
    ASSERT_EQ(ovkresolver::wait_end::done, lookup.wait(-1, 60000));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses_of(lookup)) << lookup.error();
    EXPECT_EQ(system.get(), addresses_of(lookup));
}

std::chrono::milliseconds program_bound() {
    return std::min<std::chrono::milliseconds>(ovklookup_time().current() + ovklookups::margin,
                                               ovklookups::longest);
}

// More lookups than run at once for names the C library never returns from, then a name of the hosts file
// and one the name server answers at once: those two are reached once the first lookups give up their places
// (the C library's own time), and every caller of the others has its named failure at its bound, counted
// from its asking, whether its lookup ran at once or waited in the queue.
TEST(OvkResolver, LookupsTheCLibraryNeverEndsFailByTheirBoundAndHoldUpNoOtherName) {
    if (!name_server_namespace::run_current_test(name_server_namespace::hanging_tcp())) return;
    const std::chrono::milliseconds bound = program_bound();
    const int limit_ms = static_cast<int>(bound.count()) + 10000;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ovkresolver>> hanging;
    for (std::size_t i = 0; i < ovklookups::at_once + 4; ++i) {
        const std::string host = "n" + std::to_string(i) + "." + name_server_namespace::k_hanging;
        hanging.push_back(std::make_unique<ovkresolver>(host, 80, AF_UNSPEC));
    }
    const char* reached[] = {"hosts-file.zandrel.test", "quick.zandrel.test"};
    std::vector<std::unique_ptr<ovkresolver>> lookups;
    for (const char* host : reached) lookups.push_back(std::make_unique<ovkresolver>(host, 80, AF_UNSPEC));
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        SCOPED_TRACE(reached[i]);
        ASSERT_EQ(ovkresolver::wait_end::done, lookups[i]->wait(-1, limit_ms));
        EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses_of(*lookups[i])) << lookups[i]->error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    }
    for (const auto& lookup : hanging) {
        ASSERT_EQ(ovkresolver::wait_end::done, lookup->wait(-1, limit_ms));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(lookup->in_time());
        EXPECT_EQ(ovklookups::not_in_time, lookup->error());
        EXPECT_TRUE(lookup->endpoints().empty());
        EXPECT_GE(took, bound);
        EXPECT_LT(took, bound + std::chrono::seconds(3));
    }
}

// Lookups of their own small limits (two places, three threads) for names the C library never returns from:
// a lookup past its place's time gives it up, the threads inside the C library never pass their ceiling, a
// name that would need another thread fails at once, and once the name server lets the C library return
// (it closes its connections after a second), the threads are gone and names are found again.
TEST(OvkLookups, ThreadsLeftInsideTheCLibraryStayWithinTheirCeilingUntilItReturns) {
    name_server_namespace::setup s = name_server_namespace::hanging_tcp();
    s.tcp_hold = 1;
    if (!name_server_namespace::run_current_test(s)) return;
    std::thread([] {}).join();
    const int threads = descriptor_count::threads_of(::getpid());
    using std::chrono::milliseconds;
    const auto lookups = ovklookups::make({2, 3, [] { return milliseconds(200); }, milliseconds(200),
                                           milliseconds(300), std::chrono::seconds(60)});
    const auto hang = [&](int i) {
        const std::string host = "c" + std::to_string(i) + "." + name_server_namespace::k_hanging;
        return std::make_unique<ovkresolver>(host, 80, AF_INET, lookups);
    };
    auto first = hang(0);
    auto second = hang(1);
    // Past their places' time: the next lookup takes a place, and a third thread.
    EXPECT_EQ(ovkresolver::wait_end::timed_out, first->wait(-1, 250));
    auto third = hang(2);
    EXPECT_EQ(threads + 3, descriptor_count::threads_of(::getpid()));
    ovkresolver refused("hosts-file.zandrel.test", 80, AF_INET, lookups);
    ASSERT_TRUE(refused.done());
    EXPECT_FALSE(refused.in_time());
    EXPECT_TRUE(refused.error().starts_with(ovklookups::not_in_time)) << refused.error();
    EXPECT_EQ(threads + 3, descriptor_count::threads_of(::getpid()));
    for (auto* lookup : {first.get(), second.get()}) {
        ASSERT_EQ(ovkresolver::wait_end::done, lookup->wait(-1, 5000));
        EXPECT_EQ(ovklookups::not_in_time, lookup->error());
    }

    EXPECT_TRUE(wait_until([&] { return descriptor_count::threads_of(::getpid()) == threads; },
                           std::chrono::seconds(20)));
    ovkresolver found("hosts-file.zandrel.test", 80, AF_INET, lookups);
    ASSERT_EQ(ovkresolver::wait_end::done, found.wait(-1, 5000));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses_of(found)) << found.error();
}

// One name the C library never returns from, asked for again and again (lookups of their own short bound):
// by callers that each wait out their bound and by callers that leave before it, each after the lookup gave
// up its place. Every one waits on the lookup still inside the C library: one thread, however many ask.
TEST(OvkLookups, ANameAskedAgainWhileTheCLibraryStillLooksItUpTakesNoOtherThread) {
    if (!name_server_namespace::run_current_test(name_server_namespace::hanging_tcp())) return;
    std::thread([] {}).join();
    const int threads = descriptor_count::threads_of(::getpid());
    using std::chrono::milliseconds;
    const auto lookups =
        ovklookups::make({ovklookups::at_once, ovklookups::most_threads, [] { return milliseconds(100); },
                          milliseconds(100), milliseconds(200), std::chrono::seconds(60)});
    const std::string host = std::string("again.") + name_server_namespace::k_hanging;
    struct Case {
        const char* callers;
        int wait_ms;
        ovkresolver::wait_end end;
    } cases[] = {{"wait out their bound", 5000, ovkresolver::wait_end::done},
                 {"leave before it", 150, ovkresolver::wait_end::timed_out}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callers);
        for (int i = 0; i < 20; ++i) {
            ovkresolver lookup(host, 80, AF_UNSPEC, lookups);
            ASSERT_EQ(c.end, lookup.wait(-1, c.wait_ms));
            EXPECT_TRUE(!lookup.done() || lookup.error() == ovklookups::not_in_time) << lookup.error();
        }
        EXPECT_EQ(threads + 1, descriptor_count::threads_of(::getpid()));
    }
}

// One place, held for a second by each lookup the C library never returns from, and callers who wait 1.5 s:
// the two lookups that started fail as the system's resolver did not answer in time, the name queued behind
// them (of the hosts file, found at once had its lookup started) says that it never got its turn.
TEST(OvkLookups, ACallerWhoseLookupNeverStartedSaysSo) {
    if (!name_server_namespace::run_current_test(name_server_namespace::hanging_tcp())) return;
    using std::chrono::milliseconds;
    const auto lookups = ovklookups::make({1, 3, [] { return milliseconds(1000); }, milliseconds(1000),
                                           milliseconds(500), std::chrono::seconds(60)});
    const std::string queued =
        std::string(ovklookups::not_in_time) + ": the names ahead of it still wait for the system's resolver";
    const struct {
        std::string host;
        std::string error;
    } cases[] = {{std::string("c0.") + name_server_namespace::k_hanging, ovklookups::not_in_time},
                 {std::string("c1.") + name_server_namespace::k_hanging, ovklookups::not_in_time},
                 {"hosts-file.zandrel.test", queued}};
    std::vector<std::unique_ptr<ovkresolver>> asked;
    for (const auto& c : cases) asked.push_back(std::make_unique<ovkresolver>(c.host, 80, AF_INET, lookups));
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(cases[i].host);
        ASSERT_EQ(ovkresolver::wait_end::done, asked[i]->wait(-1, 5000));
        EXPECT_FALSE(asked[i]->in_time());
        EXPECT_EQ(cases[i].error, asked[i]->error());
    }
}

// 40 lookups that wait on a name server, then a name of the hosts file, with resolv.conf's default options
// (the C library's time and its callers' bound: 20 s and 22 s): names whose TCP side never answers, where
// the C library never returns, or names of a name server that drops every query (the C library gives up after
// 10 to 20 s). The lookups ahead give up their places after seconds, not the C library's time, so the name
// behind them is found within seconds, and the threads inside the C library stay within their ceiling.
struct behind_silent_lookups {
    const char* name;
    name_server_namespace::setup names;
    const char* suffix;
};

void PrintTo(const behind_silent_lookups& p, std::ostream* out) {
    *out << p.name;
}

class OvkResolverBehindSilentLookups : public ::testing::TestWithParam<behind_silent_lookups> {};

// The namespace's name server with resolv.conf's default options; one that drops every query but those it
// sends to its silent TCP side where answering is false.
name_server_namespace::setup with_default_options(bool answering) {
    name_server_namespace::setup s = name_server_namespace::hanging_tcp();
    s.resolv_conf = "nameserver 127.0.0.1\n";
    if (!answering) s.zone.clear();
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    servers, OvkResolverBehindSilentLookups,
    ::testing::Values(behind_silent_lookups{"never_ending", with_default_options(true),
                                            name_server_namespace::k_hanging},
                      behind_silent_lookups{"dropping", with_default_options(false), "zandrel.test"}),
    [](const ::testing::TestParamInfo<behind_silent_lookups>& p) { return std::string(p.param.name); });

TEST_P(OvkResolverBehindSilentLookups, ANameOfTheHostsFileIsFoundWithinSeconds) {
    if (!name_server_namespace::run_current_test(GetParam().names)) return;
    std::thread([] {}).join();
    const int threads = descriptor_count::threads_of(::getpid());
    std::vector<std::unique_ptr<ovkresolver>> ahead;
    for (int i = 0; i < 40; ++i) {
        const std::string host = "n" + std::to_string(i) + "." + GetParam().suffix;
        ahead.push_back(std::make_unique<ovkresolver>(host, 80, AF_UNSPEC));
    }
    ovkresolver behind("hosts-file.zandrel.test", 80, AF_UNSPEC);
    // Three places' time (2 s each) and more than enough beside; far below the callers' bound.
    ASSERT_EQ(ovkresolver::wait_end::done, behind.wait(-1, 12000));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses_of(behind)) << behind.error();
    EXPECT_LE(descriptor_count::threads_of(::getpid()), threads + static_cast<int>(ovklookups::most_threads));
}

}  // namespace
