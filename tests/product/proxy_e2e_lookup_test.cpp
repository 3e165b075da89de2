// The proxy and browsers asking for hosts by name, with a real name server in a namespace of the test's
// own. A desktop's resolver: the names the system resolves are served, by the proxy and the HTTP client
// alike, however long the system takes to resolve them, and a browser that leaves meanwhile is let go at
// once. A name server that never answers: every other request goes on meanwhile, a browser that gives up
// ends its lookup with its connection, a flood of names costs no more than the lookups run at once, and the
// proxy stops at once with lookups in flight. A name server whose TCP side never answers, where the C library
// never returns: the browser, the HTTP client and the mailer fail by the lookups' bound, with its reason,
// while names of the hosts file and names the server answers are reached.
// A name whose first address drops every SYN is reached at the next one within the connect's time-out. The
// proxy's 502s for a name that does not exist, a name server that does not answer, a refused connect and an
// origin that ends before its answer say why.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovkresolver/ovklookup_time.h"
#include "ovkresolver/ovklookups.h"
#include "ovksmtp/CSmtp.h"
#include "product/http_driver_support.h"
#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/loopback.h"
#include "support/name_server_namespace.h"
#include "support/port_holder.h"
#include "support/silent_name_server.h"
#include "support/tcp_client.h"
#include "support/wait_until.h"

namespace {

using namespace zandrel_test;

// More than the proxy's I/O threads, so that every thread has a lookup in flight.
constexpr int k_waiting = 12;
// Far below the name server's own time-outs (minutes), far above a prompt stop.
constexpr auto k_prompt = std::chrono::seconds(20);

std::vector<std::unique_ptr<tcp_client>> ask_silent_host(std::uint16_t proxy_port) {
    const std::string host = silent_name_server::host;
    std::vector<std::unique_ptr<tcp_client>> browsers;
    for (int i = 0; i < k_waiting; ++i) {
        auto c = std::make_unique<tcp_client>();
        const std::string request =
            i % 2 == 0 ? "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                       : "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
        EXPECT_TRUE(c->connect(proxy_port) && c->send_all(request)) << c->error();
        browsers.push_back(std::move(c));
    }
    return browsers;
}

// Whether the proxy comes to hold an outgoing session, its lookup under way, for each of them.
bool all_looking_up(proxy_driver& proxy) {
    const auto deadline = std::chrono::steady_clock::now() + k_prompt;
    while (proxy.counts().outgoing < k_waiting) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A single-label name with `search .` and a .local name of an nsswitch.conf source other than files and dns,
// served although the router drops AAAA queries: where the lookup waited for those, the proxy's connect
// deadline (8 s) would pass first.
TEST(proxy_e2e_lookup, the_names_a_desktop_resolves_are_served) {
    if (!name_server_namespace::run_current_test(name_server_namespace::desktop())) return;
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    origin.write_pattern_file("a.bin", 5000);
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    for (const char* host : {"router", "printer.local"}) {
        SCOPED_TRACE(host);
        tcp_client c;
        ASSERT_TRUE(c.connect(proxy->port())) << c.error();
        const std::string at = std::string(host) + ":" + std::to_string(origin.port());
        ASSERT_TRUE(c.send_all("GET http://" + at + "/a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n"));
        const http_answer answer = read_answer(c);
        EXPECT_EQ(200, answer.status) << proxy->diagnostics();
        EXPECT_EQ(5000u, answer.body.size());
    }
}

// A desktop with a link-local IPv6 address beside its IPv4 one, whose router drops AAAA queries: the C
// library waits out resolv.conf's time-outs for the AAAA answer (about 12 s, past the connect's deadline of
// 8 s) before it gives the IPv4 address. The proxy and the HTTP client reach the name as getent finds it,
// side by side; browsers that leave (one with an end of stream, one with a reset) while it is looked up are
// let go while getent still waits, their shared lookup going on for the browsers that stay: one waiting, one
// that sends its tunnel's first bytes and then its end of stream meanwhile (bytes first: it has not left).
TEST(proxy_e2e_lookup, a_name_the_system_resolves_slowly_is_reached_as_getent_finds_it) {
    if (!name_server_namespace::run_current_test(name_server_namespace::dual_stack_desktop())) return;
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    origin.write_pattern_file("a.bin", 5000);
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    const std::string at = "router:" + std::to_string(origin.port());
    const std::string request = "GET http://" + at + "/a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n";
    auto system =
        std::async(std::launch::async, [] { return name_server_namespace::system_addresses("router"); });
    auto fetched = std::async(std::launch::async,
                              [&] { return http_driver_run().run("fetch", "http://" + at + "/a.bin"); });
    tcp_client stays;
    tcp_client leaves[2];
    for (tcp_client* c : {&stays, &leaves[0], &leaves[1]}) {
        ASSERT_TRUE(c->connect(proxy->port()) && c->send_all(request)) << c->error();
    }
    tcp_client sends_on;
    ASSERT_TRUE(sends_on.connect(proxy->port()) &&
                sends_on.send_all("CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n"))
        << sends_on.error();
    ASSERT_TRUE(wait_until([&] { return proxy->counts().outgoing == 4; }, k_io_wait)) << proxy->diagnostics();
    ASSERT_TRUE(sends_on.send_all("GET /a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n") &&
                sends_on.shutdown_write());
    leaves[0].close();
    leaves[1].abort();
    EXPECT_TRUE(wait_until(
        [&] {
            const driver_counts now = proxy->counts();
            return now.browser == 3 && now.outgoing == 2;
        },
        k_io_wait))
        << proxy->diagnostics();
    EXPECT_EQ(std::future_status::timeout, system.wait_for(std::chrono::seconds(0)))
        << "the browsers that left were let go only once the name was resolved";

    const http_answer answer = read_answer(stays);
    EXPECT_EQ(200, answer.status) << proxy->diagnostics();
    EXPECT_EQ(5000u, answer.body.size());
    EXPECT_EQ(k_connect_answer, sends_on.recv_exact(k_connect_answer.size(), k_io_wait));
    const http_answer tunnelled = read_answer(sends_on);
    EXPECT_EQ(200, tunnelled.status) << proxy->diagnostics();
    EXPECT_EQ(5000u, tunnelled.body.size());
    const http_driver_run::outcome fetch = fetched.get();
    EXPECT_EQ(0, fetch.exit_code) << fetch.status;
    EXPECT_EQ(5000u, fetch.out.size());
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, system.get());
}

// A name whose first address drops every SYN (a listener whose queue is full, on the origin's port) and
// whose next one serves: two IPv4 addresses, or an IPv4 and an IPv6 one (getent lists the IPv6 one first;
// IPv4 is tried first). Curl through the proxy and the HTTP client reach the origin within the connect's
// time-out of 8 s: the silent address has its turn, then gives way.
TEST(proxy_e2e_lookup, a_name_whose_first_address_drops_every_syn_is_reached_at_the_next) {
    name_server_namespace::setup names;
    names.resolv_conf = "nameserver 127.0.0.1\n";
    names.nsswitch = "hosts: files\n";
    names.hosts =
        "127.0.0.1 localhost\n127.0.0.3 two.test\n127.0.0.4 two.test\n127.0.0.5 dual.test\n::1 dual.test\n";
    if (!name_server_namespace::run_current_test(names)) return;
    struct address_case {
        const char* host;
        const char* dropping;
        const char* serving;
        std::vector<std::string> system;
    };
    const address_case cases[] = {
        {"two.test", "127.0.0.3", "127.0.0.4", {"127.0.0.3", "127.0.0.4"}},
        {"dual.test", "127.0.0.5", "::1", {"::1", "127.0.0.5"}},
    };
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    // Each case waits out its silent address's turn; they wait side by side.
    const auto reach = [&proxy](const address_case& c) {
        SCOPED_TRACE(c.host);
        python_http_origin origin(c.serving);
        ASSERT_TRUE(origin.start());
        origin.write_pattern_file("a.bin", 5000);
        const port_holder dropping(port_holder::kind::full, c.dropping, origin.port());
        ASSERT_EQ(origin.port(), dropping.port());
        EXPECT_EQ(c.system, name_server_namespace::system_addresses(c.host));
        const std::string url =
            "http://" + std::string(c.host) + ":" + std::to_string(origin.port()) + "/a.bin";
        auto fetched = std::async(std::launch::async, [&] { return http_driver_run().run("fetch", url); });
        curl_run through({"-sS", "-f", "-x", proxy->proxy_url(), url});
        EXPECT_TRUE(through.run()) << proxy->diagnostics();
        EXPECT_EQ(5000u, through.out().size());
        const http_driver_run::outcome fetch = fetched.get();
        EXPECT_EQ(0, fetch.exit_code) << fetch.status;
        EXPECT_EQ(5000u, fetch.out.size());
    };
    std::vector<std::future<void>> runs;
    for (const address_case& c : cases) runs.push_back(std::async(std::launch::async, reach, std::cref(c)));
    for (auto& run : runs) run.get();
}

// The proxy's 502s say why on their body's second line, in the words the HTTP client uses for the same
// failure, naming the target by host and port only: the URL's user-info and query stay out. A desktop's
// resolver whose name server never answers (the C library gives up after a second) and whose mDNS-like source
// knows no "gone.local"; the origin's name from the hosts file. Through curl.
TEST(proxy_e2e_lookup, a_502_says_why) {
    name_server_namespace::setup names = name_server_namespace::silent("timeout:1 attempts:1");
    names.hosts = "127.0.0.1 localhost\n127.0.0.1 origin.zandrel.test\n";
    names.nsswitch = "hosts: files zandreltest [NOTFOUND=return] dns\n";
    if (!name_server_namespace::run_current_test(names)) return;
    scripted_origin ends({"end-before-answer", "close-after-head"});
    ASSERT_TRUE(ends.start());
    const std::string refusing = "origin.zandrel.test:" + std::to_string(loopback::free_port());
    const std::string ending = "origin.zandrel.test:" + std::to_string(ends.port());
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    const struct {
        std::string at;
        std::string why;
    } cases[] = {
        {"gone.local:80", "resolve 'gone.local' failed: Name or service not known"},
        {"silent.zandrel.test:80",
         "resolve 'silent.zandrel.test' failed: Temporary failure in name resolution"},
        {refusing, "connect " + refusing + ": Connection refused"},
        {ending, "'" + ending + "' ended before its answer: end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        curl_run through({"-sS", "-x", proxy->proxy_url(), "--request-target",
                          "http://user:s3cr%21Zq9@" + c.at + "/p?tok=Qx7", "http://" + c.at + "/p"});
        EXPECT_TRUE(through.run()) << proxy->diagnostics();
        EXPECT_EQ("Bad Gateway\n" + c.why + "\n", through.out());
    }
}

TEST(proxy_e2e_lookup, a_silent_name_server_holds_up_no_other_request_nor_the_proxys_stop) {
    if (!silent_name_server::run_current_test()) return;
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    origin.write_pattern_file("a.bin", 5000);
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());

    auto waiting = ask_silent_host(proxy->port());
    ASSERT_TRUE(all_looking_up(*proxy)) << proxy->diagnostics();
    // A name of the hosts file, looked up on threads that are all waiting for the silent name server.
    for (int i = 0; i < k_waiting; ++i) {
        tcp_client c;
        ASSERT_TRUE(c.connect(proxy->port())) << c.error();
        const std::string at = "localhost:" + std::to_string(origin.port());
        ASSERT_TRUE(c.send_all("GET http://" + at + "/a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n"));
        const http_answer answer = read_answer(c);
        EXPECT_EQ(200, answer.status) << proxy->diagnostics();
        EXPECT_EQ(5000u, answer.body.size());
    }

    // Browsers that give up take their lookups with them.
    waiting.clear();
    EXPECT_TRUE(is_idle(wait_idle(*proxy))) << proxy->diagnostics();

    // The proxy stops at once with lookups in flight.
    waiting = ask_silent_host(proxy->port());
    ASSERT_TRUE(all_looking_up(*proxy)) << proxy->diagnostics();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, k_prompt);
}

// 300 names that only a silent name server could answer, ten at a time, each asked by a browser that leaves
// after the next forty have asked; the C library gives up on a name after resolv.conf's time-outs of two
// seconds. The proxy's threads never pass those it started with by more than the lookups it runs at once,
// the browsers gone, its descriptors pass them by no more than those lookups' sockets, and once the C
// library has given up on the last lookup the proxy holds no more than it held at the start.
TEST(proxy_e2e_lookup, a_flood_of_names_costs_no_more_than_the_lookups_run_at_once) {
    if (!name_server_namespace::run_current_test(name_server_namespace::silent("timeout:2 attempts:1")))
        return;
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    // The I/O threads open their polling descriptors at their first connection: a first round of requests
    // (to a port that refuses) reaches every one of them before the count is taken.
    for (int i = 0; i < 32; ++i) {
        tcp_client c;
        ASSERT_TRUE(c.connect(proxy->port()) &&
                    c.send_all("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"))
            << c.error();
        EXPECT_EQ(502, read_answer(c).status);
    }
    // Their sockets close on the I/O threads after their sessions are back in the pool: the count is taken
    // once it holds still.
    int last_descriptors = -1;
    const driver_counts start = wait_idle(*proxy, [&](const driver_counts& c) {
        return std::exchange(last_descriptors, c.descriptors) == c.descriptors;
    });
    ASSERT_TRUE(is_idle(start)) << proxy->diagnostics();
    const int at_once = static_cast<int>(ovkcppbase::ovklookups::at_once);
    int most_threads = start.threads;
    std::deque<std::unique_ptr<tcp_client>> browsers;
    for (int i = 0; i < 300; ++i) {
        const std::string host = "n" + std::to_string(i) + ".zandrel.test";
        auto c = std::make_unique<tcp_client>();
        ASSERT_TRUE(c->connect(proxy->port()) &&
                    c->send_all("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"))
            << c->error();
        browsers.push_back(std::move(c));
        if (browsers.size() > 40) browsers.pop_front();
        if (i % 10 == 9) most_threads = std::max(most_threads, proxy->counts().threads);
    }
    EXPECT_LE(most_threads, start.threads + at_once) << proxy->diagnostics();
    browsers.clear();
    ASSERT_TRUE(wait_until(
        [&] {
            const driver_counts now = proxy->counts();
            return now.browser == start.browser && now.outgoing == start.outgoing;
        },
        k_io_wait))
        << proxy->diagnostics();
    // A running lookup holds its thread and, while it asks, the C library's socket or two.
    EXPECT_LE(proxy->counts().descriptors, start.descriptors + 2 * at_once) << proxy->diagnostics();
    driver_counts now;
    EXPECT_TRUE(wait_until(
        [&] {
            now = proxy->counts();
            return now.threads <= start.threads && now.descriptors <= start.descriptors;
        },
        k_io_wait))
        << "threads " << now.threads << " of " << start.threads << ", descriptors " << now.descriptors
        << " of " << start.descriptors << "\n"
        << proxy->diagnostics();
}

std::chrono::milliseconds lookup_bound() {
    return std::min<std::chrono::milliseconds>(
        ovkcppbase::ovklookup_time().current() + ovkcppbase::ovklookups::margin,
        ovkcppbase::ovklookups::longest);
}

// The mailer's send to a server of that name: its reason.
std::string mail_failure(const std::string& host) {
    ovkproduct::CSmtp smtp;
    smtp.m_accepted_hosts = {{host, 3072}};
    smtp.m_server = host;
    smtp.m_port = 25;
    smtp.m_mail_from = "report@zandrel.test";
    smtp.m_subject = "subject";
    smtp.m_charset = "UTF-8";
    smtp.AddRecipient("report@zandrel.test");
    smtp.AddMessageLine("hello");
    try {
        smtp.SendMail();
    } catch (const ovkproduct::ECSmtp& e) {
        return e.Reason();
    }
    return "sent";
}

// More names than the lookups run at once, each one the C library never returns from, asked by browsers
// (GET and CONNECT), and beside them by the HTTP client and the mailer: a name of the hosts file and one the
// name server answers at once are served meanwhile, once the first lookups give up their places, and every
// other request fails at the lookups' bound (the C library's time from resolv.conf's options, a margin) with
// the reason: the browsers get a 504 that says it, the HTTP client and the mailer fail with it.
TEST(proxy_e2e_lookup, names_the_system_never_resolves_fail_in_time_and_hold_up_no_other_name) {
    if (!name_server_namespace::run_current_test(name_server_namespace::hanging_tcp())) return;
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    origin.write_pattern_file("a.bin", 5000);
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    const int threads_at_start = proxy->counts().threads;
    const std::chrono::milliseconds bound = lookup_bound();
    const std::string hanging = name_server_namespace::k_hanging;
    const auto start = std::chrono::steady_clock::now();
    const auto since_start = [&] { return std::chrono::steady_clock::now() - start; };

    const int browsers = static_cast<int>(ovkcppbase::ovklookups::at_once) + 4;
    std::vector<std::unique_ptr<tcp_client>> waiting;
    for (int i = 0; i < browsers; ++i) {
        const std::string at = "b" + std::to_string(i) + "." + hanging + ":" + std::to_string(origin.port());
        auto c = std::make_unique<tcp_client>();
        const std::string request = i % 2 == 0
                                        ? "GET http://" + at + "/a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n"
                                        : "CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n";
        ASSERT_TRUE(c->connect(proxy->port()) && c->send_all(request)) << c->error();
        waiting.push_back(std::move(c));
    }
    auto fetched = std::async(std::launch::async, [&] {
        http_driver_run run;
        // It must end by itself, with its reason: a lookup without a bound would hold it far longer.
        run.set_run_limit(std::chrono::duration_cast<std::chrono::seconds>(bound + k_io_wait));
        return run.run("fetch", "http://fetch." + hanging + ":" + std::to_string(origin.port()) + "/a.bin");
    });
    auto mailed = std::async(std::launch::async, [&] {
        const std::string reason = mail_failure("mail." + hanging);
        return std::make_pair(reason, since_start());
    });
    ASSERT_TRUE(wait_until([&] { return proxy->counts().outgoing == browsers; }, k_io_wait))
        << proxy->diagnostics();

    for (const char* host : {"hosts-file.zandrel.test", "quick.zandrel.test"}) {
        SCOPED_TRACE(host);
        tcp_client c;
        const std::string at = std::string(host) + ":" + std::to_string(origin.port());
        ASSERT_TRUE(c.connect(proxy->port()) &&
                    c.send_all("GET http://" + at + "/a.bin HTTP/1.1\r\nHost: " + at + "\r\n\r\n"));
        const http_answer answer = read_answer(c);
        EXPECT_EQ(200, answer.status) << proxy->diagnostics();
        EXPECT_EQ(5000u, answer.body.size());
        EXPECT_LT(since_start(), bound);
    }

    // Beyond the bound: the proxy's answer on a loaded machine.
    const auto slack = std::chrono::seconds(k_sanitized ? 15 : 5);
    for (int i = 0; i < browsers; ++i) {
        SCOPED_TRACE("browser " + std::to_string(i));
        const http_answer answer = read_answer(*waiting[i]);
        EXPECT_EQ(504, answer.status);
        EXPECT_NE(std::string::npos, answer.body.find(ovkcppbase::ovklookups::not_in_time)) << answer.body;
        EXPECT_LT(since_start(), bound + slack);
    }
    const http_driver_run::outcome fetch = fetched.get();
    EXPECT_NE(0, fetch.exit_code);
    EXPECT_NE(std::string::npos, fetch.err.find(ovkcppbase::ovklookups::not_in_time)) << fetch.status;
    const auto [mail, mail_took] = mailed.get();
    EXPECT_NE(std::string::npos, mail.find(ovkcppbase::ovklookups::not_in_time)) << mail;
    EXPECT_LT(mail_took, bound + slack);
    // The threads left inside the C library stay within their ceiling.
    EXPECT_LE(proxy->counts().threads,
              threads_at_start + static_cast<int>(ovkcppbase::ovklookups::most_threads));
}

}  // namespace
