// How pairs end and what a pair carries when its ends misbehave, through the single-level driver: targets
// that half-close or reset during an upload, browsers that abort or half-close, waits that must end on
// their event rather than a timer, and every session and descriptor coming back afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/tcp_client.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::driver_counts;
using zandrel_test::http_answer;
using zandrel_test::k_connect_answer;
using zandrel_test::k_io_wait;
using zandrel_test::lines_starting;
using zandrel_test::proxy_driver;
using zandrel_test::python_http_origin;
using zandrel_test::scripted_origin;
using zandrel_test::tcp_client;
using zandrel_test::test_file;

constexpr std::size_t MiB = 1u << 20;

// Opens a tunnel through the proxy at port to target; false (with the reason in why) when it does not
// stand.
bool open_tunnel(tcp_client& c, std::uint16_t port, const std::string& target, std::string& why) {
    if (!c.connect(port)) {
        why = "connect: " + c.error();
        return false;
    }
    if (!c.send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
        why = "send CONNECT: " + c.error();
        return false;
    }
    const std::string answer = c.recv_exact(k_connect_answer.size(), k_io_wait);
    if (answer != k_connect_answer) {
        why = "CONNECT answer '" + answer + "' " + c.error();
        return false;
    }
    return true;
}

// The local port of a connected client: how the driver's trace names the browser session.
std::uint16_t local_port(const tcp_client& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

class ProxyFaults : public zandrel_test::single_level_suite<ProxyFaults, 2> {
  protected:
    // Waits until the driver holds no pair any more (only the session of its pending accept) and no more
    // descriptors than max_descriptors (any number when negative); the last counts read.
    static driver_counts wait_idle(int max_descriptors = -1) {
        driver_counts c;
        const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
        do {
            c = proxy->counts();
            if (c.browser == 1 && c.outgoing == 0 && (max_descriptors < 0 || c.descriptors <= max_descriptors))
                break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return c;
    }
};

TEST_F(ProxyFaults, TargetThatHalfClosesDuringAnUploadStillGetsAllOfIt) {
    // The target answers as soon as it has the head and shuts its sending side down, then reads the upload
    // to its end: the browser must get the answer, then the end of stream, while its upload keeps flowing.
    scripted_origin origin({"answer-then-half-close"});
    ASSERT_TRUE(origin.start());
    const std::string body = test_file::pattern(16 * MiB + 3, 71);
    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + origin.authority() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    tcp_client c;
    std::string why;
    ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority(), why)) << why;
    ASSERT_TRUE(c.send_all(head + body, k_io_wait)) << "the upload was cut off: " << c.error();
    ASSERT_TRUE(c.shutdown_write());
    const std::string raw = c.recv_until_close(k_io_wait);
    EXPECT_TRUE(c.peer_closed()) << c.error();
    EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string report = origin.wait_lines(1);
    EXPECT_EQ(report, std::to_string(body.size()) + " " + test_file::sha256(body) + "\n");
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
        std::function<void(tcp_client&)> run;
    };
    const std::vector<Case> cases = {
        {"browser-half-closes-and-waits",
         [&](tcp_client& c) {
             std::string why;
             if (!open_tunnel(c, port, late.authority(), why)) return;
             c.send_all(std::string_view(upload).substr(0, 256 * 1024), 10s);
             c.shutdown_write();
             c.recv_until_close(10s);
         }},
        {"target-resets-while-the-browser-keeps-uploading",
         [&](tcp_client& c) {
             std::string why;
             if (!open_tunnel(c, port, aborting.authority(), why)) return;
             c.send_all(upload, 10s);
             c.recv_until_close(10s);
         }},
        {"browser-resets-mid-upload",
         [&](tcp_client& c) {
             std::string why;
             if (!open_tunnel(c, port, late.authority(), why)) return;
             c.send_all(std::string_view(upload).substr(0, MiB), 10s);
             c.abort();
         }},
        {"browser-half-closes-then-resets",
         [&](tcp_client& c) {
             std::string why;
             if (!open_tunnel(c, port, late.authority(), why)) return;
             c.send_all(std::string_view(upload).substr(0, 64 * 1024), 10s);
             c.shutdown_write();
             c.abort();
         }},
        {"target-half-closes-and-the-browser-resets",
         [&](tcp_client& c) {
             std::string why;
             if (!open_tunnel(c, port, half_closing.authority(), why)) return;
             c.send_all("PUT / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + upload.substr(0, MiB), 10s);
             c.abort();
         }},
        {"bad-request-while-an-answer-streams",
         [&](tcp_client& c) {
             if (!c.connect(port)) return;
             c.send_all("GET /stream.bin HTTP/1.1\r\nHost: " + streaming.authority() + "\r\n\r\n\x16\x03\x01 not http");
             c.recv_until_close(10s);
         }},
    };
    // Runs pairs_per_thread pairs on each of six threads, cases taken in turn (only the first when
    // first_only).
    const auto batch = [&](int pairs_per_thread, bool first_only) {
        std::vector<std::thread> threads;
        for (int th = 0; th < 6; ++th) {
            threads.emplace_back([&, th] {
                for (int i = 0; i < pairs_per_thread; ++i) {
                    tcp_client c;
                    cases[first_only ? 0 : static_cast<std::size_t>(th + i) % cases.size()].run(c);
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    // The I/O threads open their polling descriptors at their first connection: a first round of ordinary
    // pairs reaches every one of them before the count is taken.
    batch(6, true);
    const driver_counts before = wait_idle();
    ASSERT_EQ(before.browser, 1);
    ASSERT_EQ(before.outgoing, 0);
    ASSERT_GT(before.descriptors, 0);

    batch(15, false);

    const driver_counts after = wait_idle(before.descriptors);
    EXPECT_EQ(after.browser, 1) << "browser sessions still open after the batch";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions still open after the batch";
    EXPECT_LE(after.descriptors, before.descriptors) << "descriptors before the batch: " << before.descriptors;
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
        origins.push_back(std::make_unique<scripted_origin>(std::vector<std::string>{"late-answer", c.pause}));
        ASSERT_TRUE(origins.back()->start());
        tcp_client t;
        std::string why;
        ASSERT_TRUE(open_tunnel(t, traced->port(), origins.back()->authority(), why)) << why;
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
