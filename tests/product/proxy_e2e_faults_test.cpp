// How pairs end and what a pair carries when its ends misbehave, through the single-level driver: targets
// that half-close or reset during an upload, browsers that abort or half-close, waits that must end on
// their event rather than a timer, and every session and descriptor coming back afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/tcp_client.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::descriptors_back;
using zandrel_test::driver_counts;
using zandrel_test::http_answer;
using zandrel_test::is_idle;
using zandrel_test::k_connect_answer;
using zandrel_test::k_io_wait;
using zandrel_test::lines_starting;
using zandrel_test::MiB;
using zandrel_test::open_tunnel;
using zandrel_test::proxy_driver;
using zandrel_test::python_http_origin;
using zandrel_test::read_answer;
using zandrel_test::scripted_origin;
using zandrel_test::tcp_client;
using zandrel_test::test_file;
using zandrel_test::wait_idle;

// The local port of a connected client: how the driver's trace names the browser session.
std::uint16_t local_port(const tcp_client& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

class ProxyFaults : public zandrel_test::single_level_suite<ProxyFaults, 2> {};

TEST_F(ProxyFaults, TargetThatHalfClosesDuringAnUploadStillGetsAllOfIt) {
    // The target answers as soon as it has the head and shuts its sending side down, then reads the upload
    // to its end: the browser must get the answer, then the end of stream, while its upload keeps flowing.
    scripted_origin origin({"answer-then-half-close"});
    ASSERT_TRUE(origin.start());
    const std::string body = test_file::pattern(16 * MiB + 3, 71);
    struct Case {
        const char* name;
        bool tunnel;
    };
    int reports = 0;
    for (const Case c : {Case{"inside-a-tunnel", true}, Case{"plain-request", false}}) {
        SCOPED_TRACE(c.name);
        const std::string target = c.tunnel ? "/upload" : "http://" + origin.authority() + "/upload";
        const std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + origin.authority() +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        tcp_client t;
        if (c.tunnel) {
            ASSERT_TRUE(open_tunnel(t, proxy->port(), origin.authority()));
        } else {
            ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        }
        ASSERT_TRUE(t.send_all(head + body, k_io_wait)) << "the upload was cut off: " << t.error();
        ASSERT_TRUE(t.shutdown_write());
        const std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed()) << t.error();
        EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        const std::vector<std::string> lines = lines_starting(origin.wait_lines(++reports), "");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(reports));
        EXPECT_EQ(lines.back(), std::to_string(body.size()) + " " + test_file::sha256(body));
    }
}

TEST_F(ProxyFaults, AnUpgradeTheOriginDeclinesLeavesTheNextRequestRoutedByItsTarget) {
    // nginx answers an Upgrade it does not take like any request: 200, and the connection stays HTTP.
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all("GET " + web->url("/_echo", 0) + " HTTP/1.1\r\nHost: " + web->authority(0) +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    const http_answer declined = read_answer(c);
    ASSERT_EQ(declined.status, 200) << declined.head;
    EXPECT_EQ(lines_starting(declined.body, "site="), std::vector<std::string>{"site=0"});
    ASSERT_TRUE(
        c.send_all("GET " + web->url("/_echo", 1) + " HTTP/1.1\r\nHost: " + web->authority(1) + "\r\n\r\n"));
    const http_answer next = read_answer(c);
    ASSERT_EQ(next.status, 200) << next.head;
    EXPECT_EQ(lines_starting(next.body, "site="), std::vector<std::string>{"site=1"}) << next.body;
}

TEST_F(ProxyFaults, AnUpgradeTheOriginAcceptsMakesTheStreamOpaque) {
    // After the 101 the origin echoes: what looks like a request for another host is the new protocol's
    // data and must come back from the origin unchanged.
    scripted_origin origin({"upgrade-echo"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all("GET http://" + origin.authority() + "/chat HTTP/1.1\r\nHost: " +
                           origin.authority() + "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    const std::string switched = c.recv_until("\r\n\r\n", k_io_wait);
    ASSERT_EQ(http_answer::parse(switched).status, 101) << switched;
    const std::string data = "GET " + web->url("/_echo", 1) + " HTTP/1.1\r\nHost: " + web->authority(1) +
                             "\r\n\r\n" + test_file::pattern(200000, 77);
    ASSERT_TRUE(c.send_all(data));
    const std::string echoed = c.recv_exact(data.size(), k_io_wait);
    EXPECT_TRUE(echoed == data) << echoed.size() << " of " << data.size()
                                << " bytes came back, starting with '" << echoed.substr(0, 200) << "'";
    ASSERT_TRUE(c.shutdown_write());
    EXPECT_EQ(c.recv_until_close(k_io_wait), "");
    EXPECT_TRUE(c.peer_closed());
}

TEST_F(ProxyFaults, PipelinedRequestsForDifferentHostsAreAllAnsweredInOrder) {
    // One write with requests that switch hosts three times; the first answer is large, so that it is
    // still on its way when the next request is read, and a HEAD answer has a length but no body. A
    // malformed request ends the write: the proxy's own answer to it comes after all the others.
    const std::size_t size = 3 * MiB + 11;
    const std::string sha = web->write_pattern_file("pipelined.bin", size, 79, 0);
    ASSERT_FALSE(sha.empty());
    const auto get = [&](const std::string& method, const std::string& path, int site) {
        return method + " " + web->url(path, site) + " HTTP/1.1\r\nHost: " + web->authority(site) +
               "\r\n\r\n";
    };
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all(get("GET", "/pipelined.bin", 0) + get("GET", "/_echo", 1) +
                           get("HEAD", "/_echo", 0) + get("GET", "/_echo", 1) + get("GET", "/_echo", 0) +
                           "\x16\x03\x01 not http\r\n\r\n"));
    const http_answer large = read_answer(c);
    ASSERT_EQ(large.status, 200) << large.head;
    EXPECT_EQ(test_file::sha256(large.body), sha);
    const http_answer first = read_answer(c);
    ASSERT_EQ(first.status, 200) << first.head;
    EXPECT_EQ(lines_starting(first.body, "site="), std::vector<std::string>{"site=1"}) << first.body;
    const http_answer head_only = http_answer::parse(c.recv_until("\r\n\r\n", k_io_wait));
    ASSERT_EQ(head_only.status, 200) << head_only.head;
    EXPECT_FALSE(head_only.field("Content-Length").empty()) << head_only.head;
    for (const int site : {1, 0}) {
        SCOPED_TRACE("site " + std::to_string(site));
        const http_answer a = read_answer(c);
        ASSERT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(lines_starting(a.body, "site="), std::vector<std::string>{"site=" + std::to_string(site)})
            << a.body;
    }
    const http_answer refused = http_answer::parse(c.recv_until_close(k_io_wait));
    EXPECT_EQ(refused.status, 400) << refused.head;
    EXPECT_TRUE(c.peer_closed());
}

TEST_F(ProxyFaults, AbortedAndHalfClosedPairsGiveEverySessionAndDescriptorBack) {
    scripted_origin aborting({"abort-after", std::to_string(MiB)});
    scripted_origin late({"late-answer", "0.3"});
    scripted_origin half_closing({"answer-then-half-close"});
    python_http_origin streaming;
    ASSERT_TRUE(aborting.start());
    ASSERT_TRUE(late.start());
    ASSERT_TRUE(half_closing.start());
    ASSERT_TRUE(streaming.start());
    ASSERT_FALSE(streaming.write_pattern_file("stream.bin", 8 * MiB, 73).empty());
    const std::string upload = test_file::pattern(4 * MiB, 75);
    const std::uint16_t port = proxy->port();
    // Each way of ending a pair; none of them may leave a session behind. The first is the ordinary one.
    struct Case {
        const char* name;
        std::string tunnel_to;  // empty: no tunnel, the request goes to the proxy itself
        std::string request;    // sent first
        std::size_t upload;     // bytes sent after it
        bool half_close;        // then the client shuts its sending side down
        bool reset;             // then it resets the connection, else it reads until the proxy closes
    };
    const std::vector<Case> cases = {
        {"browser-half-closes-and-waits", late.authority(), "", 256 * 1024, true, false},
        {"target-resets-while-the-browser-keeps-uploading", aborting.authority(), "", 4 * MiB, false, false},
        {"browser-resets-mid-upload", late.authority(), "", MiB, false, true},
        {"browser-half-closes-then-resets", late.authority(), "", 64 * 1024, true, true},
        {"target-half-closes-and-the-browser-resets", half_closing.authority(),
         "PUT / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", MiB, false, true},
        {"bad-request-while-an-answer-streams", "",
         "GET /stream.bin HTTP/1.1\r\nHost: " + streaming.authority() + "\r\n\r\n\x16\x03\x01 not http", 0,
         false, false},
    };
    const auto run = [&](const Case& k) {
        tcp_client c;
        if (k.tunnel_to.empty() ? !c.connect(port) : !open_tunnel(c, port, k.tunnel_to)) return;
        c.send_all(k.request + upload.substr(0, k.upload), 10s);
        if (k.half_close) c.shutdown_write();
        if (k.reset) {
            c.abort();
        } else {
            c.recv_until_close(10s);
        }
    };
    // Runs pairs_per_thread pairs on each of six threads, cases taken in turn (only the first when
    // first_only).
    const auto batch = [&](int pairs_per_thread, bool first_only) {
        std::vector<std::thread> threads;
        for (int th = 0; th < 6; ++th) {
            threads.emplace_back([&, th] {
                for (int i = 0; i < pairs_per_thread; ++i) {
                    run(cases[first_only ? 0 : static_cast<std::size_t>(th + i) % cases.size()]);
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    // The I/O threads open their polling descriptors at their first connection: a first round of ordinary
    // pairs reaches every one of them before the count is taken.
    batch(6, true);
    const driver_counts before = wait_idle(*proxy);
    ASSERT_TRUE(is_idle(before));

    batch(15, false);

    // The splice pool may keep a few more idle pipes after a busier batch (it bounds them itself).
    const driver_counts after =
        wait_idle(*proxy, [&](const driver_counts& c) { return bool(descriptors_back(before, c)); });
    EXPECT_EQ(after.browser, 1) << "browser sessions still open after the batch";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions still open after the batch";
    EXPECT_TRUE(descriptors_back(before, after));
}

// Counts the work items the driver's trace shows for the browser session whose client has local_port.
std::size_t work_items_of(const std::string& log, std::uint16_t client_port) {
    std::size_t n = 0;
    const std::string suffix = ", remote_port=" + std::to_string(client_port);
    for (const std::string& line : lines_starting(log, "")) {
        if (line.find("work thread session") != std::string::npos && line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            ++n;
        }
    }
    return n;
}

TEST(ProxyFaultsTraced, AHalfClosedBrowserWaitsForTheTargetWithoutPolling) {
    // The browser half-closes at once and the target answers only after a pause: the browser session has
    // nothing to do meanwhile. A wait that polls would show one work item per look; a wait that ends on
    // its event shows as many for a long pause as for a short one.
#if defined(__SANITIZE_THREAD__)
    // The trace line reads session fields that I/O threads and peers write meanwhile; it is a debugging
    // aid, not a part of the relay, and ThreadSanitizer rightly reports that.
    GTEST_SKIP() << "the work item trace races with the I/O threads";
#endif
    auto traced = proxy_driver::single_level();
    ASSERT_TRUE(traced->trace_work_items());
    ASSERT_TRUE(traced->start());
    struct Case {
        const char* pause;
        std::size_t items = 0;
    };
    Case cases[] = {{"0.1"}, {"2.5"}};
    std::vector<std::unique_ptr<scripted_origin>> origins;
    for (Case& c : cases) {
        SCOPED_TRACE(c.pause);
        origins.push_back(
            std::make_unique<scripted_origin>(std::vector<std::string>{"late-answer", c.pause}));
        ASSERT_TRUE(origins.back()->start());
        tcp_client t;
        ASSERT_TRUE(open_tunnel(t, traced->port(), origins.back()->authority()));
        const std::uint16_t client_port = local_port(t);
        ASSERT_TRUE(t.send_all("hello"));
        ASSERT_TRUE(t.shutdown_write());
        EXPECT_EQ(t.recv_until_close(k_io_wait), test_file::sha256("hello") + "\n");
        EXPECT_TRUE(t.peer_closed());
        // The browser session's close has been traced once the driver is back to idle.
        for (auto deadline = std::chrono::steady_clock::now() + k_io_wait;
             traced->counts().browser != 1 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
        }
        c.items = work_items_of(traced->log(), client_port);
        EXPECT_GT(c.items, 0u) << "no trace of the browser session";
    }
    EXPECT_LE(cases[1].items, cases[0].items + 2)
        << "work items of the browser session: " << cases[0].items << " for a pause of " << cases[0].pause
        << " s, " << cases[1].items << " for " << cases[1].pause << " s";
    EXPECT_TRUE(traced->stop());
}

}  // namespace
