// The relay at its edges, through the driver: tunnels that end with a reset while the pipe pool is used
// up, resets passed on in both directions after every byte before them (to clients that read late or
// never, or reset first, directly and behind a multi-level hop), clients that reset while their target
// reads nothing, origins that end before, after or in the middle of an answer, bytes sent behind an
// upgrade request before its answer, and the request line an origin gets for each form of target.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::curl_run;
using zandrel_test::descriptors_back;
using zandrel_test::driver_counts;
using zandrel_test::ending;
using zandrel_test::ending_of;
using zandrel_test::fill_until_blocked;
using zandrel_test::http_answer;
using zandrel_test::is_idle;
using zandrel_test::k_go;
using zandrel_test::k_io_wait;
using zandrel_test::k_sanitized;
using zandrel_test::k_settle;
using zandrel_test::KiB;
using zandrel_test::lines_starting;
using zandrel_test::MiB;
using zandrel_test::name_of;
using zandrel_test::open_tunnel;
using zandrel_test::own_driver_test;
using zandrel_test::proxy_driver;
using zandrel_test::python_http_origin;
using zandrel_test::read_answer;
using zandrel_test::read_to_end;
using zandrel_test::received;
using zandrel_test::scripted_origin;
using zandrel_test::tcp_client;
using zandrel_test::temp_dir;
using zandrel_test::test_file;
using zandrel_test::wait_idle;
using zandrel_test::warm_up;

// Reads as a client that takes its bytes at a steady pace, a slice at a time, so that the relay still
// holds some of them when the origin's end arrives.
received read_paced(tcp_client& c) {
    constexpr std::size_t slice = 16 * KiB;
    received r;
    for (;;) {
        const std::string part = c.recv_exact(slice, k_io_wait);
        r.bytes += part;
        if (part.size() < slice) break;
        std::this_thread::sleep_for(1ms);
    }
    r.end = ending_of(c);
    return r;
}

// The bytes waiting in c's receive queue; -1 when they cannot be read.
int queued(const tcp_client& c) {
    int n = 0;
    return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? n : -1;
}

// Waits until bytes have reached every one of clients (which do not read) and stopped coming: the relay
// then holds what it could not deliver. False when that does not happen in time.
bool wait_stalled(const std::vector<std::unique_ptr<tcp_client>>& clients) {
    std::vector<int> last(clients.size(), -1);
    for (const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(k_settle);
        bool settled = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const int n = queued(*clients[i]);
            settled = settled && n > 0 && n == last[i];
            last[i] = n;
        }
        if (settled) return true;
    }
    return false;
}

// What a send-then-end or answer-then-end origin reported for the connection ended last: "<N> <sha256>".
std::string last_report(const scripted_origin& origin, std::size_t reports) {
    const std::vector<std::string> lines = lines_starting(origin.wait_lines(reports), "");
    return lines.size() >= reports ? lines.back() : "no report";
}

// With its pipe pool this small, four stalled tunnels hold every pipe, and the others relay through
// buffers.
class ProxyPipePool : public own_driver_test {
  protected:
    static constexpr std::size_t k_pipes = 4;
    std::vector<std::string> driver_options() const override {
        return {"--pipe-limit", std::to_string(k_pipes)};
    }
};

TEST_F(ProxyPipePool, TunnelsResetWhileEveryPipeIsHeldGiveEverythingBack) {
    scripted_origin flood({"flood"});
    ASSERT_TRUE(flood.start());
    const driver_counts before = baseline();
    ASSERT_TRUE(is_idle(before));

    std::vector<std::unique_ptr<tcp_client>> stalled;
    ASSERT_TRUE(open_tunnels(k_pipes, flood.authority(), stalled));
    ASSERT_TRUE(wait_stalled(stalled)) << "the flood did not stall in front of the clients that do not read";
    // Every pipe the pool may have is out: the batch finds none.
    ASSERT_GE(proxy->counts().pipe_ends, static_cast<int>(2 * k_pipes))
        << "the stalled tunnels hold no pipes";

    // Each client takes a little of the flood, then goes away with the rest unread: closed (the kernel
    // resets, since bytes are left) or aborted, in turn.
    const int threads = 8;
    const int per_thread = k_sanitized ? 5 : 20;
    std::vector<int> opened(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                tcp_client c;
                if (!open_tunnel(c, proxy->port(), flood.authority())) continue;
                ++opened[t];
                c.recv_exact(4 * KiB, k_io_wait);
                if (i % 2 == 0) {
                    c.close();
                } else {
                    c.abort();
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    int total = 0;
    for (const int n : opened) total += n;
    EXPECT_EQ(total, threads * per_thread) << "tunnels of the batch that did not stand";

    stalled.clear();
    const auto back = [&](const driver_counts& c) { return bool(descriptors_back(before, c, k_pipes)); };
    const driver_counts after = wait_idle(*proxy, back);
    EXPECT_EQ(after.browser, 1) << "browser sessions still open after the batch";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions still open after the batch";
    EXPECT_TRUE(descriptors_back(before, after, k_pipes));
}

class ProxyResets : public own_driver_test {};

// The same with tunnels spliced through pipes (the pool's usual limit) and with every tunnel on buffers
// (no pipe to be had), with the driver's default send time-out: a client's reset abandons what it left in
// the relay, so the silent origin's pairs end at once rather than at the day-long time-out.
class ProxyResetsAtASilentOrigin : public own_driver_test, public ::testing::WithParamInterface<const char*> {
  protected:
    std::vector<std::string> driver_options() const override { return {"--pipe-limit", GetParam()}; }
};

INSTANTIATE_TEST_SUITE_P(pipes, ProxyResetsAtASilentOrigin, ::testing::Values("256", "0"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param) == "0" ? std::string("buffers")
                                                                : std::string("spliced");
                         });

TEST_P(ProxyResetsAtASilentOrigin, ClientsResettingWhileTheOriginReadsNothingGiveEverythingBack) {
    // Every buffer from the client to the origin is full when the client resets: the relay waits to write
    // towards the origin and must still see the client's end.
    scripted_origin silent({"silent"});
    ASSERT_TRUE(silent.start());
    const driver_counts before = baseline();
    ASSERT_TRUE(is_idle(before));

    constexpr int clients = 10;
    std::vector<std::unique_ptr<tcp_client>> tunnels;
    ASSERT_TRUE(open_tunnels(clients, silent.authority(), tunnels));
    std::vector<char> blocked(clients, 0);
    std::vector<std::thread> fillers;
    for (int i = 0; i < clients; ++i) {
        fillers.emplace_back([&, i] { blocked[i] = fill_until_blocked(*tunnels[i]); });
    }
    for (auto& f : fillers) f.join();
    for (int i = 0; i < clients; ++i) EXPECT_TRUE(blocked[i]) << "client " << i << " was never held up";
    for (const auto& t : tunnels) t->abort();

    const auto back = [&](const driver_counts& c) { return bool(descriptors_back(before, c)); };
    const driver_counts after = wait_idle(*proxy, back);
    EXPECT_EQ(after.browser, 1) << "browser sessions still open after the resets";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions still open after the resets";
    EXPECT_TRUE(descriptors_back(before, after));
}

TEST_F(ProxyResets, AnOriginResetAfterFourAcknowledgedMiBReachesTheClientAfterEveryByte) {
    // The origin resets only once the proxy's kernel has acknowledged its last byte: every byte is the
    // proxy's to deliver, and the reset after them says that the stream broke off.
    constexpr std::size_t size = 4 * MiB;
    scripted_origin origin({"send-then-end", std::to_string(size), "reset"});
    ASSERT_TRUE(origin.start());
    for (std::size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tcp_client c;
        ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
        // A small receive queue keeps the rest of the bytes in the relay.
        const int small = 64 * KiB;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(c.send_all(k_go));
        const received r = read_paced(c);
        const std::string report = last_report(origin, run);
        EXPECT_EQ(r.bytes.size(), size);
        EXPECT_EQ(std::to_string(size) + " " + test_file::sha256(r.bytes), report);
        EXPECT_EQ(name_of(r.end), name_of(ending::reset)) << c.error();
    }
}

TEST_F(ProxyResets, AClientThatStartsReadingLateStillGetsEveryByteBeforeTheReset) {
    // The origin's bytes are all acknowledged by the proxy and the origin has reset before the client
    // reads a byte: the proxy holds them for a client that comes back after a pause longer than any short
    // drain limit. The client's small receive buffer, set before the handshake, keeps nearly all of them in
    // the proxy rather than in the client's kernel, and 1 MiB fits the proxy's send queue on loopback: every
    // send is done and the proxy only waits for the acknowledgements while the client pauses.
    constexpr std::size_t size = MiB;
    scripted_origin origin({"send-then-end", std::to_string(size), "reset"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    c.set_receive_buffer(16 * KiB);
    ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
    ASSERT_TRUE(c.send_all(k_go));
    const std::string report = last_report(origin, 1);
    ASSERT_NE(report, "no report") << "the proxy did not take the origin's bytes";
    const int waiting = queued(c);
    EXPECT_LT(waiting, static_cast<int>(size / 2)) << "the client's kernel holds the bytes, not the proxy";
    std::this_thread::sleep_for(2s);
    const received r = read_to_end(c);
    EXPECT_EQ(r.bytes.size(), size);
    EXPECT_EQ(std::to_string(size) + " " + test_file::sha256(r.bytes), report);
    EXPECT_EQ(name_of(r.end), name_of(ending::reset)) << c.error();
}

// A send time-out short enough for a test to see a client that stops reading reach it.
class ProxyResetsWithAShortSendTimeout : public own_driver_test {
  protected:
    std::vector<std::string> driver_options() const override { return {"--send-timeout", "2"}; }
};

TEST_F(ProxyResetsWithAShortSendTimeout, AClientThatNeverReadsIsResetAtTheSendTimeout) {
    // What the proxy holds of a reset origin's bytes waits for a client that takes nothing only as long
    // as any stalled send does: the pair then ends, and the client finds a reset behind what reached it.
    constexpr std::size_t size = 4 * MiB;
    scripted_origin origin({"send-then-end", std::to_string(size), "reset"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
    ASSERT_TRUE(c.send_all(k_go));
    EXPECT_NE(last_report(origin, 1), "no report");
    const driver_counts after = wait_idle(*proxy);
    EXPECT_EQ(after.browser, 1) << "the client that reads nothing still holds its session";
    EXPECT_EQ(after.outgoing, 0) << "the reset origin still holds its session";
    const received r = read_to_end(c);
    EXPECT_LT(r.bytes.size(), size);
    EXPECT_EQ(name_of(r.end), name_of(ending::reset)) << c.error();
}

class ProxyResetsBehindAHop : public zandrel_test::own_driver_behind_hop_test {};

TEST_F(ProxyResetsBehindAHop, ABrowsersResetEndsTheDrainBeforeAResetAndGivesItsSocketBack) {
    // The origin sends 300 KiB and resets; the browser's 4 KiB receive buffer takes next to none of them,
    // and the relay nearest to it (the single-level one, or the multi-level one in front of it) holds the
    // rest for it, its pair already given back. The browser then resets: that socket must go at once, not
    // at the day-long send time-out. Counts of sessions alone would not show it; descriptors do.
    constexpr std::size_t size = 300 * KiB;
    struct Case {
        const char* name;
        bool tunnel;
        bool behind_hop;
    };
    const Case cases[] = {
        {"answer", false, false},
        {"tunnel", true, false},
        {"answer-behind-a-multi-level-driver", false, true},
        {"tunnel-behind-a-multi-level-driver", true, true},
    };
    scripted_origin warm_sender({"send-then-end", std::to_string(MiB), "close"});
    ASSERT_TRUE(warm_sender.start());
    ASSERT_TRUE(warm_up(*front, warm_sender, MiB));
    // The warm-up's connections are all closed once a driver holds its listener's socket alone.
    const auto listener_only = [](const driver_counts& c) { return c.sockets == 1; };
    const driver_counts front_before = wait_idle(*front, listener_only);
    baseline();
    const driver_counts before = wait_idle(*proxy, listener_only);
    ASSERT_TRUE(is_idle(front_before));
    ASSERT_TRUE(is_idle(before));
    ASSERT_EQ(front_before.sockets, 1);
    ASSERT_EQ(before.sockets, 1);
    // The pool keeps pipes that came back empty: the tunnels' splices may leave some.
    // Each relay is back at its sessions, sockets and descriptors of before.
    const auto expect_given_back = [&](proxy_driver& relay, const driver_counts& was, const char* which) {
        const driver_counts now = wait_idle(relay, [&](const driver_counts& c) {
            return c.sockets == was.sockets && descriptors_back(was, c);
        });
        EXPECT_TRUE(is_idle(now)) << which;
        EXPECT_EQ(now.sockets, was.sockets) << "sockets the " << which << " relay kept";
        EXPECT_TRUE(descriptors_back(was, now)) << which;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        scripted_origin origin(
            {k.tunnel ? "send-then-end" : "answer-then-end", std::to_string(size), "reset"});
        ASSERT_TRUE(origin.start());
        proxy_driver& entry = k.behind_hop ? *front : *proxy;
        tcp_client c;
        c.set_receive_buffer(4 * KiB);
        if (k.tunnel) {
            ASSERT_TRUE(open_tunnel(c, entry.port(), origin.authority()));
            ASSERT_TRUE(c.send_all(k_go));
        } else {
            ASSERT_TRUE(c.connect(entry.port())) << c.error();
            ASSERT_TRUE(c.send_all("GET http://" + origin.authority() +
                                   "/download HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
        }
        ASSERT_NE(last_report(origin, 1), "no report") << "the relay did not take the origin's bytes";
        // Every relay on the way has let its pair go: what the browser has not taken waits in a drain.
        ASSERT_TRUE(is_idle(wait_idle(*proxy))) << "the single-level relay still holds the pair";
        ASSERT_TRUE(is_idle(wait_idle(*front))) << "the multi-level relay still holds the pair";
        EXPECT_LT(queued(c), static_cast<int>(size / 2))
            << "the browser's kernel holds the bytes, not the relay";
        c.abort();
        expect_given_back(*proxy, before, "single-level");
        expect_given_back(*front, front_before, "multi-level");
    }
}

TEST_F(ProxyResets, AnOriginsEndReachesTheClientAsItCameAfterItsBytes) {
    // A tunnel, and an HTTP/1.0 answer that only the end delimits: a reset must not look like the
    // complete answer an end of stream stands for, and an end of stream must stay one.
    constexpr std::size_t size = 300 * KiB;
    struct Case {
        const char* name;
        bool tunnel;
        const char* how;
        ending expected;
    };
    const Case cases[] = {
        {"tunnel-reset", true, "reset", ending::reset},
        {"tunnel-close", true, "close", ending::eof},
        {"answer-reset", false, "reset", ending::reset},
        {"answer-close", false, "close", ending::eof},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        scripted_origin origin({k.tunnel ? "send-then-end" : "answer-then-end", std::to_string(size), k.how});
        ASSERT_TRUE(origin.start());
        tcp_client c;
        if (k.tunnel) {
            ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
            ASSERT_TRUE(c.send_all(k_go));
        } else {
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            ASSERT_TRUE(c.send_all("GET http://" + origin.authority() +
                                   "/partial HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
        }
        const received r = read_to_end(c);
        std::string body = r.bytes;
        if (!k.tunnel) {
            const http_answer a = http_answer::parse(r.bytes);
            EXPECT_EQ(a.status, 200) << a.head;
            body = a.body;
        }
        EXPECT_EQ(std::to_string(size) + " " + test_file::sha256(body), last_report(origin, 1))
            << body.size() << " bytes arrived";
        EXPECT_EQ(name_of(r.end), name_of(k.expected)) << c.error();
    }
}

TEST_F(ProxyResets, AClientsEndReachesTheOriginAsItCameAfterItsBytes) {
    // The client sends half of a body, waits until the origin has it, then ends: a reset must reach the
    // origin as a reset, in a tunnel and in the middle of a request body; a close through a tunnel stays
    // an end of stream.
    constexpr std::size_t length = 200 * KiB;
    const std::string half = test_file::pattern(length / 2, 83);
    struct Case {
        const char* name;
        bool tunnel;
        bool reset;
    };
    const Case cases[] = {
        {"tunnel-reset", true, true},
        {"tunnel-close", true, false},
        {"request-body-reset", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        scripted_origin origin({"report-ending"});
        ASSERT_TRUE(origin.start());
        tcp_client c;
        std::string target = "/upload";
        if (k.tunnel) {
            ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
        } else {
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            target = "http://" + origin.authority() + target;
        }
        ASSERT_TRUE(c.send_all("PUT " + target + " HTTP/1.1\r\nHost: " + origin.authority() +
                               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + half));
        ASSERT_EQ(lines_starting(origin.wait_lines(1), ""), std::vector<std::string>{"half"});
        if (k.reset) {
            c.abort();
        } else {
            c.close();
        }
        const std::vector<std::string> lines = lines_starting(origin.wait_lines(2), "");
        ASSERT_EQ(lines.size(), 2u) << "the origin saw no end";
        EXPECT_EQ(lines[1], std::string(k.reset ? "reset " : "eof ") + std::to_string(half.size()));
    }
}

class ProxyOriginEnds : public own_driver_test {};

// A plain request through the single-level proxy for target ("ADDR:PORT").
std::string get_request(const std::string& target, const std::string& path = "/") {
    return "GET http://" + target + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

TEST_F(ProxyOriginEnds, AnOriginThatEndsBeforeItsAnswerIsAnswered502) {
    // However the origin ends while nothing of the answer has come, the browser gets the proxy's answer,
    // as for a target that cannot be reached, and then a clean end: also when it is in the middle of an
    // upload and waits for the answer before it sends on (the rest of that request is dropped). The answer
    // says how the origin ended, as the HTTP client does; a request that meets a closed connection finds
    // either end.
    const struct {
        const char* how;
        std::vector<std::string> ends;
    } kinds[] = {
        {"reset-after-head", {"Connection reset by peer"}},
        {"close-unread", {"Connection reset by peer", "end of stream", "Broken pipe"}},
        {"close-after-head", {"end of stream"}},
    };
    for (const bool uploading : {false, true})
        for (const auto& [how, ends] : kinds) {
            SCOPED_TRACE(std::string(how) + (uploading ? ", upload under way" : ""));
            scripted_origin origin({"end-before-answer", how});
            ASSERT_TRUE(origin.start());
            tcp_client c;
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            const std::string upload = "POST http://" + origin.authority() +
                                       "/ HTTP/1.1\r\nHost: " + origin.authority() +
                                       "\r\nContent-Length: 1000000\r\n\r\n0123456789";
            ASSERT_TRUE(c.send_all(uploading ? upload : get_request(origin.authority())));
            const received r = read_to_end(c);
            const http_answer a = http_answer::parse(r.bytes);
            EXPECT_EQ(a.status, 502) << r.bytes.size() << " bytes: '" << r.bytes << "'";
            const std::string ended = "Bad Gateway\n'" + origin.authority() + "' ended before its answer: ";
            EXPECT_TRUE(std::any_of(ends.begin(), ends.end(), [&](const std::string& end) {
                return a.body == ended + end + "\n";
            })) << a.body;
            EXPECT_EQ(name_of(r.end), name_of(ending::eof)) << c.error();
        }
}

TEST_F(ProxyOriginEnds, AnIdleOriginsResetLeavesTheBrowsersConnectionUsable) {
    // The answer is complete and read when the origin resets its idle connection: the browser is owed
    // nothing, so its connection carries the next requests, for the same host and for another one.
    scripted_origin origin({"answer-then-reset", "5", "5", "0.3"});
    scripted_origin other({"record"});
    ASSERT_TRUE(origin.start());
    ASSERT_TRUE(other.start());
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    std::size_t resets = 0;
    for (const std::string& target : {origin.authority(), origin.authority(), other.authority()}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(c.send_all(get_request(target, "/next"))) << c.error();
        const http_answer a = read_answer(c);
        ASSERT_EQ(a.status, 200) << a.head << c.error();
        if (target == other.authority()) {
            EXPECT_EQ(a.body, "GET /next HTTP/1.1\n");
            break;
        }
        EXPECT_EQ(a.body, "xxxxx");
        // The origin's reset has reached the proxy, whose outgoing session has gone with it.
        EXPECT_EQ(lines_starting(origin.wait_lines(++resets), "reset").size(), resets);
        for (const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
             proxy->counts().outgoing != 0 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(c.shutdown_write());
    const received r = read_to_end(c);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(name_of(r.end), name_of(ending::eof)) << c.error();
}

TEST_F(ProxyOriginEnds, AnOriginsResetInTheMiddleOfAnAnswerResetsTheBrowser) {
    // A truncated answer must not look complete, nor be followed by an answer of the proxy's own.
    scripted_origin origin({"answer-then-reset", "100000", "1000", "0"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all(get_request(origin.authority())));
    const received r = read_to_end(c);
    const http_answer a = http_answer::parse(r.bytes);
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(a.body, std::string(1000, 'x'));
    EXPECT_EQ(name_of(r.end), name_of(ending::reset)) << c.error();
}

class ProxyUpgrades : public own_driver_test {};

// An upgrade request with bytes right behind its head, all in one write, before any answer.
std::string upgrade_then(const std::string& authority, const std::string& behind) {
    return "GET /chat HTTP/1.1\r\nHost: " + authority + "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
           behind;
}

TEST_F(ProxyUpgrades, BytesBehindAnAcceptedUpgradeAreTheNewProtocolsFirstBytes) {
    scripted_origin origin({"upgrade-echo"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all(upgrade_then(origin.authority(), "hello-early!")));
    const std::string switched = c.recv_until("\r\n\r\n", k_io_wait);
    ASSERT_EQ(http_answer::parse(switched).status, 101) << switched;
    EXPECT_EQ(c.recv_exact(12, k_io_wait), "hello-early!") << c.error();
    ASSERT_TRUE(c.send_all("and-then-more"));
    EXPECT_EQ(c.recv_exact(13, k_io_wait), "and-then-more") << c.error();
    ASSERT_TRUE(c.shutdown_write());
    const received r = read_to_end(c);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(name_of(r.end), name_of(ending::eof)) << c.error();
}

TEST_F(ProxyUpgrades, BytesBehindADeclinedUpgradeAreTheNextRequest) {
    // The origin answers the upgrade request like any other: what followed it is the next request.
    scripted_origin origin({"record"});
    ASSERT_TRUE(origin.start());
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    ASSERT_TRUE(c.send_all(
        upgrade_then(origin.authority(), "GET /two HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n")));
    for (const char* line : {"GET /chat HTTP/1.1", "GET /two HTTP/1.1"}) {
        const http_answer a = read_answer(c);
        EXPECT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(a.body, std::string(line) + "\n");
    }
    EXPECT_EQ(lines_starting(origin.wait_lines(2), ""),
              (std::vector<std::string>{"GET /chat HTTP/1.1", "GET /two HTTP/1.1"}));
}

class ProxyTargets : public own_driver_test {};

// Sends request_line with a Host field for authority through the proxy at port; the request line the
// record origin answers with, or what came instead.
std::string line_at_origin(std::uint16_t port, const std::string& request_line,
                           const std::string& authority) {
    tcp_client c;
    if (!c.connect(port)) return "connect: " + c.error();
    if (!c.send_all(request_line + "\r\nHost: " + authority + "\r\n\r\n")) return "send: " + c.error();
    const http_answer a = read_answer(c);
    if (a.status != 200 || a.body.empty() || a.body.back() != '\n') return "answer: " + a.head + a.body;
    return a.body.substr(0, a.body.size() - 1);
}

TEST_F(ProxyTargets, AbsoluteFormTargetsReachTheOriginInOriginForm) {
    scripted_origin origin({"record"});
    ASSERT_TRUE(origin.start());
    const std::string o = "http://" + origin.authority();
    struct Case {
        std::string sent;
        std::string expected;
    };
    const Case cases[] = {
        {"GET " + o + "/a.txt?x=1&y=2 HTTP/1.1", "GET /a.txt?x=1&y=2 HTTP/1.1"},
        {"GET " + o + " HTTP/1.1", "GET / HTTP/1.1"},
        {"GET " + o + "/dir/ HTTP/1.1", "GET /dir/ HTTP/1.1"},
        {"GET " + o + "?q=1 HTTP/1.1", "GET /?q=1 HTTP/1.1"},
        {"GET " + o + "/a#frag HTTP/1.1", "GET /a HTTP/1.1"},
        // The asterisk form is the only one for a server-wide OPTIONS.
        {"OPTIONS " + o + " HTTP/1.1", "OPTIONS * HTTP/1.1"},
        {"GET /plain HTTP/1.1", "GET /plain HTTP/1.1"},
        {"OPTIONS * HTTP/1.1", "OPTIONS * HTTP/1.1"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(line_at_origin(proxy->port(), k.sent, origin.authority()), k.expected)
            << "sent: " << k.sent;
    }
}

TEST_F(ProxyTargets, CurlGetsAFileOfPythonsServer) {
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    const std::string sha = origin.write_pattern_file("file.bin", 300 * KiB + 7, 85);
    ASSERT_FALSE(sha.empty());
    temp_dir out("zandrel-e2e-targets");
    ASSERT_TRUE(out.ok());
    curl_run get({"-sS", "-x", proxy->proxy_url(), "-o", out.file("file.bin"), "-w", "%{http_code}",
                  "http://" + origin.authority() + "/file.bin"});
    ASSERT_TRUE(get.run());
    EXPECT_EQ(get.out(), "200");
    EXPECT_EQ(test_file::sha256_file(out.file("file.bin")), sha);
}

TEST(ProxyTargetsMultiLevel, AbsoluteFormTargetsReachTheNextProxyUnchanged) {
    // The record origin stands in for the next proxy, which needs the whole target to route.
    scripted_origin next({"record"});
    ASSERT_TRUE(next.start());
    auto proxy = proxy_driver::multi_level(next.authority());
    ASSERT_TRUE(proxy->start());
    for (const std::string path : {"/a.txt?x=1&y=2", "/dir/"}) {
        const std::string line = "GET http://" + next.authority() + path + " HTTP/1.1";
        EXPECT_EQ(line_at_origin(proxy->port(), line, next.authority()), line);
    }
    if (::testing::Test::HasFailure()) std::cerr << "[proxy] " << proxy->diagnostics() << "\n";
    EXPECT_TRUE(proxy->stop());
}

}  // namespace
