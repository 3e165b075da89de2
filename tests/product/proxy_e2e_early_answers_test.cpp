// Peers that end while something is still on its way, through the single-level driver: origins that answer
// an upload early and then reset, close or stay while the browser goes on sending; an origin that answers
// before any request and goes away while pipelined requests are still queued for it; pipelined requests
// behind an answer that closes; origins that send bytes past an answer while requests for another host
// are queued, or while requests for the same host are pipelined behind it; a browser whose chunked upload
// breaks while the early answer is on its way; browsers that reset towards an origin that reads nothing. The
// driver must live through each, every browser must get its answer and then an end, and every pair must come
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::descriptors_back;
using zandrel_test::driver_counts;
using zandrel_test::ending;
using zandrel_test::fill_until_blocked;
using zandrel_test::http_answer;
using zandrel_test::is_idle;
using zandrel_test::k_io_wait;
using zandrel_test::lines_starting;
using zandrel_test::lower;
using zandrel_test::open_tunnel;
using zandrel_test::own_driver_test;
using zandrel_test::read_answer;
using zandrel_test::read_to_end;
using zandrel_test::received;
using zandrel_test::scripted_origin;
using zandrel_test::tcp_client;
using zandrel_test::wait_idle;

// Whether the driver still runs; the reason (its exit status, a sanitizer's report) when it does not.
::testing::AssertionResult lives(zandrel_test::proxy_driver& proxy) {
    if (proxy.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the driver ended (" << proxy.status_text() << "); " << proxy.diagnostics(20000);
}

// A request through the single-level proxy for target ("ADDR:PORT") with the given fields and body.
std::string request(const std::string& method, const std::string& target, const std::string& path,
                    const std::string& fields = "", const std::string& body = "") {
    return method + " http://" + target + path + " HTTP/1.1\r\nHost: " + target + "\r\n" + fields + "\r\n" +
           body;
}

// body as one chunk of a chunked body.
std::string chunk(const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return size + ("\r\n" + body + "\r\n");
}

// The driver still answers a fresh request, through a record origin.
::testing::AssertionResult answers_afresh(zandrel_test::proxy_driver& proxy, const scripted_origin& record) {
    tcp_client c;
    if (!c.connect(proxy.port())) return ::testing::AssertionFailure() << "connect: " << c.error();
    if (!c.send_all(request("GET", record.authority(), "/fresh"))) {
        return ::testing::AssertionFailure() << "send: " << c.error();
    }
    const http_answer a = read_answer(c);
    if (a.status != 200 || a.body != "GET /fresh HTTP/1.1\n") {
        return ::testing::AssertionFailure()
               << "a fresh request got '" << a.head << a.body << "' " << c.error();
    }
    return ::testing::AssertionSuccess();
}

class ProxyEarlyAnswers : public own_driver_test {};

// One browser's upload that an origin answers early, and what the browser saw.
struct upload_case {
    const char* name;
    const scripted_origin* origin;
    bool chunked;
    int status;          // the origin's answer
    std::size_t length;  // of its body
    // The origin goes away (the rest of the body has nobody to go to: the browser's connection ends after
    // the answer), or it keeps its connection and reads on (the body goes on to it, the connection stays).
    bool origin_goes;
};

struct upload_seen {
    http_answer answer;
    received rest;  // after the answer, up to the end
};

// The browser announces a body of 1000000 bytes (or a chunked one), sends 10 bytes of it, reads the early
// answer and sends three more pieces after it. The pieces look like requests for smuggle: were the rest of
// the abandoned body ever taken for requests, the smuggle origin would get them.
upload_seen upload_past_the_answer(std::uint16_t port, const upload_case& k, const scripted_origin& smuggle) {
    upload_seen seen;
    tcp_client c;
    if (!c.connect(port)) return seen;
    const std::string fields = k.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1000000\r\n";
    const std::string first = "0123456789";
    if (!c.send_all(
            request("POST", k.origin->authority(), "/upload", fields, k.chunked ? chunk(first) : first))) {
        return seen;
    }
    seen.answer = read_answer(c);
    const std::string piece = request("GET", smuggle.authority(), "/smuggled");
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(50ms);
        // The proxy may have ended the connection already: a failed send is one way of meeting that end.
        c.send_all(k.chunked ? chunk(piece) : piece, 2s);
    }
    // An end that does not come is waited for briefly: that is the answer for an origin that reads on.
    seen.rest = read_to_end(c, k.origin_goes ? k_io_wait : std::chrono::milliseconds(1000));
    return seen;
}

TEST_F(ProxyEarlyAnswers, EachBrowserGetsTheEarlyAnswerThenAnEndWhileItsUploadGoesOn) {
    scripted_origin reset_413({"answer-early", "413", "reset"});
    scripted_origin fin_413({"answer-early", "413", "fin"});
    scripted_origin stay_401({"answer-early", "401", "stay"});
    scripted_origin fin_401({"answer-early", "401", "fin"});
    scripted_origin smuggle({"record"});
    for (scripted_origin* o : {&reset_413, &fin_413, &stay_401, &fin_401, &smuggle}) ASSERT_TRUE(o->start());

    std::vector<upload_case> cases;
    for (const bool chunked : {false, true}) {
        cases.push_back({"413-close-then-reset", &reset_413, chunked, 413, 0, true});
        cases.push_back({"413-close-then-fin", &fin_413, chunked, 413, 0, true});
        cases.push_back({"401-then-stays", &stay_401, chunked, 401, 12, false});
        cases.push_back({"401-then-fin", &fin_401, chunked, 401, 12, true});
    }
    // All at once: a browser left waiting costs one bounded wait, not one per case.
    std::vector<upload_seen> seen(cases.size());
    std::vector<std::thread> browsers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        browsers.emplace_back([&, i] { seen[i] = upload_past_the_answer(proxy->port(), cases[i], smuggle); });
    }
    for (auto& b : browsers) b.join();

    ASSERT_TRUE(lives(*proxy));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const upload_case& k = cases[i];
        SCOPED_TRACE(std::string(k.name) + (k.chunked ? ", chunked body" : ", Content-Length body"));
        EXPECT_EQ(seen[i].answer.status, k.status) << "'" << seen[i].answer.head << "'";
        EXPECT_EQ(seen[i].answer.body.size(), k.length);
        EXPECT_EQ(seen[i].rest.bytes, "") << "after the answer";
        if (k.origin_goes) {
            EXPECT_TRUE(seen[i].rest.end != ending::neither) << "the browser's connection never ended";
        } else {
            EXPECT_EQ(name_of(seen[i].rest.end), name_of(ending::neither)) << "a body still wanted was cut";
        }
    }
    // The origin that reads on got the rest of each body, up to the browser's end (a reset, when its
    // close found the proxy's end of stream unread).
    const std::string stay_out = stay_401.wait_lines(4);
    std::vector<std::string> ends = lines_starting(stay_out, "eof ");
    for (const std::string& line : lines_starting(stay_out, "reset ")) ends.push_back(line);
    EXPECT_EQ(ends.size(), 2u) << stay_out;
    for (const std::string& line : ends) {
        // "eof N" or "reset N": N bytes read after the answer.
        EXPECT_GE(std::stoul(line.substr(line.find(' ') + 1)),
                  3 * request("GET", smuggle.authority(), "/smuggled").size());
    }
    EXPECT_EQ(smuggle.output(), "") << "the abandoned bodies were taken for requests";
    EXPECT_TRUE(answers_afresh(*proxy, smuggle));
    EXPECT_TRUE(is_idle(wait_idle(*proxy)));
}

TEST_F(ProxyEarlyAnswers, TwentyEarlyAnswersFollowedByResetsLeaveTheDriverRunning) {
    scripted_origin reset_413({"answer-early", "413", "reset"});
    scripted_origin record({"record"});
    ASSERT_TRUE(reset_413.start());
    ASSERT_TRUE(record.start());
    const upload_case k{"413-close-then-reset", &reset_413, false, 413, 0, true};
    for (int run = 1; run <= 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const upload_seen seen = upload_past_the_answer(proxy->port(), k, record);
        ASSERT_TRUE(lives(*proxy));
        EXPECT_EQ(seen.answer.status, 413) << "'" << seen.answer.head << "'";
        EXPECT_TRUE(seen.rest.end != ending::neither) << "the browser's connection never ended";
    }
    EXPECT_EQ(record.output(), "") << "the abandoned bodies were taken for requests";
    EXPECT_TRUE(answers_afresh(*proxy, record));
    EXPECT_TRUE(is_idle(wait_idle(*proxy)));
}

class ProxyPipelinedBehindAnEnd : public own_driver_test {};

TEST_F(ProxyPipelinedBehindAnEnd, AnAnswerBeforeTheRequestThenAnEndLeavesTheDriverRunning) {
    // The origin has answered and gone while the HEAD's and the PUT's heads are still on their way to it.
    scripted_origin record({"record"});
    ASSERT_TRUE(record.start());
    for (const char* how : {"close", "fin"}) {
        scripted_origin origin({"answer-first", how});
        ASSERT_TRUE(origin.start());
        for (int run = 1; run <= 10; ++run) {
            SCOPED_TRACE(std::string(how) + ", run " + std::to_string(run));
            tcp_client c;
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            ASSERT_TRUE(c.send_all(
                request("HEAD", origin.authority(), "/a") +
                request("PUT", origin.authority(), "/b", "Content-Length: 100\r\n", std::string(100, 'p'))));
            const http_answer first = http_answer::parse(c.recv_until("\r\n\r\n", k_io_wait));
            ASSERT_TRUE(lives(*proxy));
            EXPECT_TRUE(first.status == 404 || first.status == 502) << "'" << first.head << "' " << c.error();
            // What else comes (the PUT's answer, if any), then the end; one browser left waiting is enough.
            const received rest = read_to_end(c);
            ASSERT_TRUE(lives(*proxy));
            ASSERT_TRUE(rest.end != ending::neither) << "no end after '" << rest.bytes << "'";
        }
    }
    EXPECT_TRUE(answers_afresh(*proxy, record));
    EXPECT_TRUE(is_idle(wait_idle(*proxy)));
}

// Sends GET + HEAD + POST in one write to an origin that answers the GET with "Connection: close" and goes;
// reads the 200, then the next answer's head or the end. That head (status 0: the connection ended).
http_answer pipelined_behind_a_close(tcp_client& c, std::uint16_t port, const scripted_origin& origin) {
    EXPECT_TRUE(c.connect(port)) << c.error();
    EXPECT_TRUE(c.send_all(request("GET", origin.authority(), "/get") +
                           request("HEAD", origin.authority(), "/head") +
                           request("POST", origin.authority(), "/post", "Content-Length: 5\r\n", "hello")));
    const http_answer first = read_answer(c);
    EXPECT_EQ(first.status, 200) << "'" << first.head << "' " << c.error();
    EXPECT_EQ(first.body, "ok");
    http_answer next = http_answer::parse(c.recv_until("\r\n\r\n", k_io_wait));
    EXPECT_TRUE(next.status != 0 || c.peer_closed())
        << "neither an answer nor an end after the 200: '" << next.head << "' " << c.error();
    // The proxy's own answer has a body; read to its end, so that a close that follows is a clean one.
    const std::string length = next.field("Content-Length");
    if (next.status == 502 && !length.empty()) next.body = c.recv_exact(std::stoull(length), k_io_wait);
    return next;
}

TEST_F(ProxyPipelinedBehindAnEnd, BrowsersThatCloseAfterAnAnswerThatClosedGiveTheirSessionsBack) {
    // The browsers close without waiting for the proxy to: each close must end its session.
    scripted_origin origin({"answer-then-close"});
    ASSERT_TRUE(origin.start());
    const driver_counts before = baseline();
    ASSERT_TRUE(is_idle(before));
    for (int run = 1; run <= 50; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tcp_client c;
        const http_answer next = pipelined_behind_a_close(c, proxy->port(), origin);
        EXPECT_TRUE(next.status == 0 || next.status == 502 || next.status == 200) << next.head;
        ASSERT_TRUE(lives(*proxy));
        // At once, or once the proxy has settled after its answers.
        if (run % 2 == 0) std::this_thread::sleep_for(50ms);
        c.close();
    }
    const driver_counts after =
        wait_idle(*proxy, [&](const driver_counts& c) { return c.descriptors <= before.descriptors; });
    EXPECT_EQ(after.browser, 1) << "browser sessions left behind (CLOSE-WAIT) after the browsers closed";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions left behind";
    EXPECT_LE(after.descriptors, before.descriptors) << "descriptors before: " << before.descriptors;
}

TEST_F(ProxyPipelinedBehindAnEnd, AfterTheAnswersItCanGiveTheBrowsersConnectionEndsOrStaysUsable) {
    // An answer of the proxy's own that says "Connection: close" is followed by the end; a connection left
    // open carries the next request.
    scripted_origin origin({"answer-then-close"});
    scripted_origin record({"record"});
    ASSERT_TRUE(origin.start());
    ASSERT_TRUE(record.start());
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tcp_client c;
        const http_answer next = pipelined_behind_a_close(c, proxy->port(), origin);
        ASSERT_TRUE(lives(*proxy));
        if (next.status == 0) continue;
        if (next.status == 502) {
            ASSERT_EQ(lower(next.field("Connection")), "close") << next.head;
            const received rest = read_to_end(c);
            ASSERT_TRUE(rest.end != ending::neither)
                << "no end after the proxy's 502 with 'Connection: close'; then came '" << rest.bytes << "'";
            EXPECT_EQ(rest.bytes, "");
            continue;
        }
        // The proxy went on with the pipelined requests: once their answers are read, the connection must
        // carry a new one or end.
        ASSERT_TRUE(c.send_all(request("GET", record.authority(), "/after"))) << c.error();
        const std::string tail = "GET /after HTTP/1.1\n";
        const std::string rest = c.recv_until(tail, k_io_wait);
        const bool answered =
            rest.size() >= tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0;
        ASSERT_TRUE(answered || c.peer_closed())
            << "the connection neither ended nor answered a new request: '" << rest << "' " << c.error();
    }
}

TEST_F(ProxyEarlyAnswers, ABrokenChunkAfterTheAnswerBeganLeavesThatAnswerWholeAndAlone) {
    // The origin answers the upload before reading its body; the browser then sends a chunk-size line that
    // is not one. The proxy's own 400 may only stand where an answer would begin: once the origin's answer
    // has begun, that answer alone reaches the browser, to its end, and then the connection ends.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10042\r\n\r\n" + std::string(10042, 'x');
    struct Case {
        const char* name;
        std::size_t before;  // bytes of the answer the browser has read before its broken chunk
    };
    const std::vector<Case> cases = {
        {"nothing-of-it-yet", 0},
        {"its-first-byte", 1},
        {"into-its-body", answer.size() - 10042 + 5000},
        {"all-of-it", answer.size()},
    };
    for (const Case& k : cases) {
        scripted_origin origin({"answer-in-pieces", std::to_string(k.before)});
        ASSERT_TRUE(origin.start());
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE(std::string(k.name) + ", run " + std::to_string(run));
            tcp_client c;
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            ASSERT_TRUE(c.send_all(request("POST", origin.authority(), "/upload",
                                           "Transfer-Encoding: chunked\r\n", chunk("0123456789"))));
            const std::string first = c.recv_exact(k.before, k_io_wait);
            ASSERT_EQ(first.size(), k.before) << c.error();
            ASSERT_TRUE(c.send_all("zz-not-a-size\r\n")) << c.error();
            const received rest = read_to_end(c);
            ASSERT_TRUE(lives(*proxy));
            const std::string seen = first + rest.bytes;
            EXPECT_TRUE(rest.end != ending::neither) << "the browser's connection never ended";
            const http_answer a = http_answer::parse(seen);
            if (k.before == 0 && a.status == 400) {
                // Nothing of the origin's answer had come: the proxy's answer, and nothing of the origin's.
                EXPECT_EQ(lower(a.field("Connection")), "close") << a.head;
                EXPECT_EQ(std::to_string(a.body.size()), a.field("Content-Length")) << "'" << seen << "'";
                continue;
            }
            EXPECT_EQ(seen.size(), answer.size()) << "'" << seen.substr(0, 200) << "'";
            EXPECT_TRUE(seen == answer)
                << "not the origin's answer alone: the first difference at byte "
                << std::distance(seen.begin(),
                                 std::mismatch(seen.begin(), seen.end(), answer.begin(), answer.end()).first)
                << " of '" << seen.substr(0, 200) << "'";
            EXPECT_EQ(name_of(rest.end), name_of(ending::eof));
        }
    }
    EXPECT_TRUE(is_idle(wait_idle(*proxy)));
}

// An answer followed by bytes past its framing, as the stray-after-answer origin sends it: the kind, and the
// answer without those bytes.
struct stray_case {
    const char* kind;
    const char* answer;
};

TEST_F(ProxyPipelinedBehindAnEnd, BytesPastAnAnswerEndThatOriginsConnectionAndTheQueuedRequestsGoOn) {
    // The first origin follows its answer with bytes nobody asked for while the browser's GET and PUT for
    // another host are queued behind it: they are dropped with that origin's connection, which carries
    // nothing more, and the other host's answers follow; once the browsers close, every session and
    // descriptor is given back.
    scripted_origin record({"record"});
    ASSERT_TRUE(record.start());
    const driver_counts before = baseline();
    ASSERT_TRUE(is_idle(before));
    const std::vector<stray_case> cases = {
        {"204", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n"},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"garbage", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    const std::string then =
        "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nGET /b HTTP/1.1\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nPUT /c HTTP/1.1\n";
    constexpr int runs = 5;
    // A browser that waits in vain costs one bounded wait: the runs stop there, the counts are still read.
    bool answered = true;
    for (std::size_t i = 0; i < cases.size() && answered; ++i) {
        const stray_case& k = cases[i];
        scripted_origin origin({"stray-after-answer", k.kind});
        ASSERT_TRUE(origin.start());
        for (int run = 1; run <= runs && answered; ++run) {
            SCOPED_TRACE(std::string(k.kind) + ", run " + std::to_string(run));
            tcp_client c;
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            ASSERT_TRUE(c.send_all(
                request("GET", origin.authority(), "/a") + request("GET", record.authority(), "/b") +
                request("PUT", record.authority(), "/c", "Content-Length: 5\r\n", "hello")));
            const std::string expected = k.answer + then;
            const std::string seen = c.recv_exact(expected.size(), k_io_wait);
            ASSERT_TRUE(lives(*proxy));
            answered = seen == expected;
            EXPECT_EQ(seen, expected) << c.error();
            c.close();
        }
        if (!answered) break;
        // The first origin's connections ended after their answer and carried nothing more.
        const std::vector<std::string> ends = lines_starting(origin.wait_lines(runs), "");
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(runs)) << origin.output();
        for (const std::string& line : ends) EXPECT_TRUE(line == "eof 0" || line == "reset 0") << line;
    }
    const driver_counts after =
        wait_idle(*proxy, [&](const driver_counts& c) { return c.descriptors <= before.descriptors; });
    EXPECT_EQ(after.browser, 1) << "browser sessions left behind (CLOSE-WAIT) after the browsers closed";
    EXPECT_EQ(after.outgoing, 0) << "outgoing sessions left behind";
    EXPECT_LE(after.descriptors, before.descriptors) << "descriptors before: " << before.descriptors;
}

// Whether a connection of this host to or from port stands in the kernel (any state but listening and
// TIME-WAIT); a connection that has taken a reset is gone.
bool connection_stands(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (state == "0A" || state == "06") continue;
        if (port_of(local) == port || port_of(remote) == port) return true;
    }
    return false;
}

TEST_F(ProxyPipelinedBehindAnEnd, AnAnswerThatCameBeforeTheResetReachesTheBrowserThoughASendFailed) {
    // The origin answers the first of the pipelined requests and resets with the rest unread while the
    // proxy is still sending the upload to it. The driver is stopped meanwhile, so that it finds the answer,
    // the reset and the failed send at once: the send fails first, and the answer must still be passed on.
    constexpr int browsers = 4;
    zandrel_test::temp_dir dir("zandrel-send-fails");
    ASSERT_TRUE(dir.ok());
    const std::string go = dir.file("go");
    scripted_origin origin({"answer-unread-on", go});
    ASSERT_TRUE(origin.start());
    std::vector<std::unique_ptr<tcp_client>> clients;
    for (int i = 0; i < browsers; ++i) {
        clients.push_back(std::make_unique<tcp_client>());
        tcp_client& c = *clients.back();
        ASSERT_TRUE(c.connect(proxy->port())) << c.error();
        ASSERT_TRUE(c.send_all(request("GET", origin.authority(), "/a") +
                               request("HEAD", origin.authority(), "/b") +
                               request("POST", origin.authority(), "/c", "Content-Length: 1073741824\r\n")));
    }
    ASSERT_EQ(lines_starting(origin.wait_lines(browsers), "head").size(), static_cast<std::size_t>(browsers));
    // Every send towards the origin waits for room now.
    for (auto& c : clients) ASSERT_TRUE(fill_until_blocked(*c)) << "the upload was never held up";
    proxy->freeze();
    const bool written = zandrel_test::test_file::write(go, "");
    const std::size_t closed = lines_starting(origin.wait_lines(2 * browsers), "closed").size();
    const bool reset = zandrel_test::wait_until([&] { return !connection_stands(origin.port()); });
    proxy->thaw();
    ASSERT_TRUE(written);
    ASSERT_EQ(closed, static_cast<std::size_t>(browsers));
    ASSERT_TRUE(reset) << "the origin's resets never reached the driver";
    for (auto& c : clients) {
        const http_answer first = read_answer(*c);
        EXPECT_EQ(first.status, 200) << "'" << first.head << "' " << c->error();
        EXPECT_EQ(first.body, "ok");
        ASSERT_TRUE(lives(*proxy));
        // Then the proxy's own answer to the HEAD, whose answer never began, and the end.
        ASSERT_TRUE(c->shutdown_write()) << c->error();
        const received rest = read_to_end(*c);
        EXPECT_TRUE(rest.bytes.empty() || http_answer::parse(rest.bytes).status == 502) << rest.bytes;
        EXPECT_EQ(rest.end, ending::eof) << "after '" << rest.bytes << "'";
    }
    EXPECT_TRUE(is_idle(wait_idle(*proxy)));
}

class ProxyPipelinedBehindStrayBytes : public zandrel_test::own_driver_behind_hop_test {};

// The junk-after-answer origin's answer to a request for path.
std::string path_answer(const std::string& path) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
}

TEST_F(ProxyPipelinedBehindStrayBytes, TheRequestsBehindThemAreAskedAgainOrAnsweredAndTheBrowsersEndFollows) {
    // Three requests for one origin in one write; the origin follows its answer to the first with bytes that
    // cannot begin an answer, of each kind and however split, then answers nothing more on that connection,
    // and answers on the next one as usual, keeping it open while idle. A browser that half-closes after its
    // requests gets exactly the answers, in order, then the end of its connection, which only the end it
    // sent can bring about; one that keeps its connection gets them and asks again on it. A POST second is
    // not asked twice: the first answer, then the proxy's 502 or nothing, and the end. An answer split after
    // its first byte is no stray bytes: all three are answered on the first connection. The same directly
    // and behind a multi-level driver; once the browsers close, both relays give every session and
    // descriptor back.
    struct junk_kind {
        const char* name;
        bool stray;
    };
    const junk_kind kinds[] = {{"zero-chunk", true},  {"word", true},         {"binary", true},
                               {"blank-lines", true}, {"hello", true},        {"bad-status", true},
                               {"split-h", true},     {"split-answer", false}};
    struct second_request {
        const char* method;
        const char* fields;
        bool repeatable;
    };
    const second_request seconds[] = {{"GET", "", true}, {"POST", "Content-Length: 0\r\n", false}};
    std::vector<std::unique_ptr<scripted_origin>> origins;
    for (const junk_kind& kind : kinds) {
        origins.push_back(
            std::make_unique<scripted_origin>(std::vector<std::string>{"junk-after-answer", kind.name}));
        ASSERT_TRUE(origins.back()->start());
    }
    const driver_counts before = baseline();
    scripted_origin sender({"send-then-end", "65536", "close"});
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(zandrel_test::warm_up(*front, sender, 65536));
    const driver_counts front_before = wait_idle(*front);
    ASSERT_TRUE(is_idle(before));
    ASSERT_TRUE(is_idle(front_before));
    const std::string all = path_answer("/1") + path_answer("/2") + path_answer("/3");
    std::size_t exchanges = 0;
    for (const bool behind_hop : {false, true}) {
        zandrel_test::proxy_driver& entry = behind_hop ? *front : *proxy;
        for (std::size_t k = 0; k < origins.size(); ++k) {
            const scripted_origin& origin = *origins[k];
            for (const second_request& second : seconds) {
                for (const bool half_closes : {true, false}) {
                    SCOPED_TRACE(std::string(kinds[k].name) + ", " + second.method +
                                 (half_closes ? ", half-closing" : ", keeping its connection") +
                                 (behind_hop ? ", behind a multi-level driver" : ""));
                    ++exchanges;
                    tcp_client c;
                    ASSERT_TRUE(c.connect(entry.port())) << c.error();
                    ASSERT_TRUE(c.send_all(request("GET", origin.authority(), "/1") +
                                           request(second.method, origin.authority(), "/2", second.fields) +
                                           request("GET", origin.authority(), "/3")));
                    if (half_closes) {
                        ASSERT_TRUE(c.shutdown_write()) << c.error();
                    }
                    const bool answered = !kinds[k].stray || second.repeatable;
                    if (answered && !half_closes) {
                        EXPECT_EQ(c.recv_exact(all.size(), k_io_wait), all) << c.error();
                        ASSERT_TRUE(c.send_all(request("GET", origin.authority(), "/4"))) << c.error();
                        const http_answer fourth = read_answer(c);
                        EXPECT_EQ(fourth.status, 200) << "'" << fourth.head << "' " << c.error();
                        EXPECT_EQ(fourth.body, "/4");
                    } else {
                        // A browser left waiting costs one bounded wait: the cases stop there.
                        const received rest = read_to_end(c);
                        ASSERT_EQ(name_of(rest.end), name_of(ending::eof)) << "after '" << rest.bytes << "'";
                        if (answered) {
                            EXPECT_EQ(rest.bytes, all);
                        } else {
                            const std::string first = path_answer("/1");
                            EXPECT_EQ(rest.bytes.substr(0, first.size()), first);
                            const std::string next =
                                rest.bytes.substr(std::min(first.size(), rest.bytes.size()));
                            EXPECT_TRUE(next.empty() || http_answer::parse(next).status == 502) << next;
                        }
                    }
                    ASSERT_TRUE(lives(*proxy));
                    ASSERT_TRUE(lives(*front));
                    c.close();
                }
            }
        }
    }
    // The answer split after its first byte was taken as the answer it is, on the connection that carried
    // the first one (the origin's start probed it with one connection more, which carried nothing).
    const std::size_t split_exchanges = exchanges / std::size(kinds);
    const std::vector<std::string> split =
        lines_starting(origins.back()->wait_lines(split_exchanges + 1), "/");
    ASSERT_EQ(split.size(), split_exchanges) << origins.back()->output();
    for (const std::string& line : split) EXPECT_EQ(line.rfind("/1 /2 /3", 0), 0u) << line;
    // Every relay is back at its sessions and descriptors of before, but for the idle pipes its splice
    // pool may keep after pairs that spliced both ways at once.
    for (const bool behind_hop : {false, true}) {
        const char* const which = behind_hop ? "multi-level" : "single-level";
        const driver_counts& was = behind_hop ? front_before : before;
        const driver_counts now = wait_idle(behind_hop ? *front : *proxy, [&](const driver_counts& c) {
            return bool(descriptors_back(was, c));
        });
        EXPECT_TRUE(is_idle(now)) << which;
        EXPECT_TRUE(descriptors_back(was, now)) << which;
    }
}

class ProxyBrowserResetsAtAStuckOrigin : public own_driver_test {};

TEST_F(ProxyBrowserResetsAtAStuckOrigin, TheOriginSeesTheResetAndThePairIsGivenBack) {
    // With the driver's default (day-long) send time-out: only passing the reset on ends these pairs.
    struct Case {
        const char* name;
        bool tunnel;
    };
    for (const Case k : {Case{"request-body", false}, Case{"tunnel", true}}) {
        SCOPED_TRACE(k.name);
        scripted_origin origin({"stall-then-watch", k.tunnel ? "nothing" : "head"});
        ASSERT_TRUE(origin.start());
        tcp_client c;
        if (k.tunnel) {
            ASSERT_TRUE(open_tunnel(c, proxy->port(), origin.authority()));
        } else {
            ASSERT_TRUE(c.connect(proxy->port())) << c.error();
            ASSERT_TRUE(
                c.send_all(request("POST", origin.authority(), "/upload", "Content-Length: 10485760\r\n")));
        }
        ASSERT_TRUE(fill_until_blocked(c)) << "the upload was never held up";
        ASSERT_EQ(lines_starting(origin.wait_lines(1), ""), std::vector<std::string>{"stalled"});
        c.abort();
        const std::vector<std::string> lines = lines_starting(origin.wait_lines(2), "");
        ASSERT_TRUE(lives(*proxy));
        ASSERT_EQ(lines.size(), 2u) << "the origin never saw the browser's reset";
        EXPECT_TRUE(lines[1] == "reset" || lines[1] == "eof") << lines[1];
        EXPECT_TRUE(is_idle(wait_idle(*proxy)));
    }
}

}  // namespace
