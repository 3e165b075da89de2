// The single-level proxy end to end, through real clients and servers on loopback: curl and raw sockets
// as the browser, nginx (plain and TLS) as the origin, the proxy driver in between. Plain requests,
// CONNECT tunnels, kept-alive connections, the proxy's own error answers, heads that arrive in pieces,
// half-closed clients and the requests a proxy must not pass on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::black_hole;
using zandrel_test::curl_run;
using zandrel_test::http_answer;
using zandrel_test::k_connect_answer;
using zandrel_test::k_io_wait;
using zandrel_test::lines_starting;
using zandrel_test::loopback;
using zandrel_test::lower;
using zandrel_test::nginx_server;
using zandrel_test::proxy_driver;
using zandrel_test::python_http_origin;
using zandrel_test::read_answer;
using zandrel_test::tcp_client;
using zandrel_test::temp_dir;
using zandrel_test::test_file;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// What nginx's /_echo answers for a request that reached it with this Host field and no
// Proxy-Authorization; its Proxy-Connection line is left out (see echo_of).
std::string echo_body(int site, const std::string& host, const std::string& method = "GET") {
    return "site=" + std::to_string(site) + "\nmethod=" + method + "\nuri=/_echo\nhost=" + host +
           "\nproxy_authorization=\n";
}

// /_echo answers without their "proxy_connection=" lines: curl sends Proxy-Connection to a proxy, and
// whether a proxy passes that field on is not what these tests are about.
std::string echo_of(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        eol = eol == std::string::npos ? text.size() : eol + 1;
        if (text.compare(pos, 17, "proxy_connection=") != 0) out.append(text, pos, eol - pos);
        pos = eol;
    }
    return out;
}

class ProxySingleLevel : public zandrel_test::single_level_suite<ProxySingleLevel, 2> {
  protected:
    // Sends request on a new connection to the proxy and reads until the proxy closes it.
    static std::string exchange(const std::string& request, std::chrono::milliseconds wait = k_io_wait) {
        tcp_client c;
        if (!c.connect(proxy->port())) return "connect failed: " + c.error();
        if (!c.send_all(request)) return "send failed: " + c.error();
        return c.recv_until_close(wait);
    }
};

TEST_F(ProxySingleLevel, PlainGetIsByteExact) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one-byte", 1},
        {"odd-size-above-one-relay-buffer", 300001},
        {"several-mib", (5u << 20) + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test_file::pattern(c.size, static_cast<std::uint32_t>(c.size % 97 + 2));
        ASSERT_FALSE(web->write_file(std::string("plain/") + c.name + ".bin", body).empty());
        curl_run get({"-sS", "-x", P(), web->url(std::string("/plain/") + c.name + ".bin")});
        ASSERT_TRUE(get.run());
        EXPECT_EQ(get.out().size(), body.size());
        EXPECT_TRUE(get.out() == body) << "the body differs";
    }

    // The origin's status and what reached it pass through unchanged.
    curl_run missing({"-sS", "-x", P(), "-o", "/dev/null", "-w", "%{http_code}", web->url("/plain/missing")});
    ASSERT_TRUE(missing.run());
    EXPECT_EQ(missing.out(), "404");
    curl_run echo({"-sS", "-x", P(), web->url("/_echo")});
    ASSERT_TRUE(echo.run());
    EXPECT_EQ(lines_starting(echo.out(), "site=").size(), 1u) << echo.out();
    EXPECT_NE(echo.out().find("method=GET\nuri=/_echo\nhost=" + web->authority() + "\n"), std::string::npos)
        << echo.out();
}

TEST_F(ProxySingleLevel, ConnectAnswersWithExactly45BytesAndRelaysTheTunnel) {
    struct Case {
        const char* name;
        bool host_field;  // openssl, socat and Python clients send CONNECT without one
        bool same_write;  // the first tunnelled bytes follow the CONNECT head in the same write
    };
    const Case cases[] = {
        {"with-host-separate-writes", true, false},
        {"with-host-same-write", true, true},
        {"without-host-separate-writes", false, false},
        {"without-host-same-write", false, true},
    };
    ASSERT_EQ(k_connect_answer.size(), 45u);
    const std::string target = web->authority(0);
    const std::string inner = "GET /_echo HTTP/1.1\r\nHost: tunnel.example\r\nConnection: close\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "CONNECT " + target + " HTTP/1.1\r\n" +
                                 (c.host_field ? "Host: " + target + "\r\n" : std::string()) +
                                 "User-Agent: zandrel-e2e\r\n\r\n";
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        std::string got;
        if (c.same_write) {
            ASSERT_TRUE(t.send_all(head + inner)) << t.error();
        } else {
            ASSERT_TRUE(t.send_all(head)) << t.error();
            got = t.recv_exact(k_connect_answer.size(), k_io_wait);
            ASSERT_EQ(got, k_connect_answer);
            ASSERT_TRUE(t.send_all(inner)) << t.error();
        }
        got += t.recv_until_close(k_io_wait);
        ASSERT_GE(got.size(), k_connect_answer.size()) << got;
        EXPECT_EQ(got.substr(0, k_connect_answer.size()), k_connect_answer);
        // The CONNECT head itself never reaches the target: its first bytes are the tunnelled request's.
        const http_answer a = http_answer::parse(got.substr(k_connect_answer.size()));
        EXPECT_EQ(a.status, 200) << got;
        EXPECT_EQ(echo_of(a.body), echo_body(0, "tunnel.example")) << got;
        EXPECT_TRUE(t.peer_closed());
    }
}

TEST_F(ProxySingleLevel, HttpsThroughTheTunnelIsByteExact) {
    const std::string body = test_file::pattern((1u << 20) + 3, 11);
    ASSERT_FALSE(web->write_file("tls/blob.bin", body).empty());
    struct Case {
        const char* name;
        std::string host;  // what curl names in CONNECT; the proxy resolves it
        int files;         // files fetched over the one tunnel
    };
    const Case cases[] = {
        {"address-literal", "127.0.0.1", 1},
        {"host-name", "localhost", 1},
        {"two-requests-over-one-tunnel", "127.0.0.1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-sS", "-p", "-x", P(), "--cacert", web->ca_file()};
        for (int i = 0; i < c.files; ++i) args.push_back(web->tls_url("/tls/blob.bin", c.host));
        curl_run get(args);
        ASSERT_TRUE(get.run());
        std::string expected;
        for (int i = 0; i < c.files; ++i) expected += body;
        EXPECT_EQ(get.out().size(), expected.size());
        EXPECT_TRUE(get.out() == expected) << "the body differs";
    }
}

TEST_F(ProxySingleLevel, KeepAliveToOneHostKeepsOneUpstreamConnection) {
    // What nginx says about the connection each request arrived on: "connection=<n> requests=<k>".
    const auto check_one_connection = [](const std::vector<std::string>& answers) {
        ASSERT_EQ(answers.size(), 3u);
        std::string first_connection;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::string& line = answers[i];
            const std::size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << line;
            if (i == 0) first_connection = line.substr(0, space);
            EXPECT_EQ(line.substr(0, space), first_connection)
                << "request " << i + 1 << " came on another connection";
            EXPECT_EQ(line.substr(space + 1), "requests=" + std::to_string(i + 1)) << line;
        }
    };

    // curl keeps its one connection to the proxy (it says so), and nginx sees one connection too.
    curl_run get({"-sS", "-v", "-x", P(), web->url("/_connection"), web->url("/_connection"),
                  web->url("/_connection")});
    ASSERT_TRUE(get.run());
    EXPECT_EQ(count_of(get.err(), "Re-using existing connection"), 2u) << get.err();
    {
        SCOPED_TRACE("curl");
        check_one_connection(lines_starting(get.out(), "connection="));
    }

    // The same with a raw client that sends each request after the previous answer.
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send_all("GET " + web->url("/_connection") + " HTTP/1.1\r\nHost: " + web->authority() +
                               "\r\n\r\n"));
        const http_answer a = read_answer(c);
        ASSERT_EQ(a.status, 200) << a.head;
        answers.push_back(a.body.substr(0, a.body.find('\n')));
    }
    SCOPED_TRACE("raw client");
    check_one_connection(answers);
}

TEST_F(ProxySingleLevel, KeepAliveRequestsToAnotherHostReachThatHost) {
    // a, then b, then a again, all on one connection to the proxy.
    curl_run get(
        {"-sS", "-v", "-x", P(), web->url("/_echo", 0), web->url("/_echo", 1), web->url("/_echo", 0)});
    ASSERT_TRUE(get.run());
    EXPECT_EQ(count_of(get.err(), "Re-using existing connection"), 2u) << get.err();
    EXPECT_EQ(lines_starting(get.out(), "site="), (std::vector<std::string>{"site=0", "site=1", "site=0"}))
        << get.out();
    EXPECT_EQ(lines_starting(get.out(), "host="),
              (std::vector<std::string>{"host=" + web->authority(0), "host=" + web->authority(1),
                                        "host=" + web->authority(0)}))
        << get.out();

    // A raw client: absolute-form requests for the two sites in turn, each sent after the previous answer.
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    for (const int site : {0, 1, 0, 1}) {
        SCOPED_TRACE("site " + std::to_string(site));
        ASSERT_TRUE(c.send_all("GET " + web->url("/_echo", site) +
                               " HTTP/1.1\r\nHost: " + web->authority(site) + "\r\n\r\n"));
        const http_answer a = read_answer(c);
        ASSERT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(echo_of(a.body), echo_body(site, web->authority(site)));
    }
}

TEST_F(ProxySingleLevel, ErrorAnswersSayWhyAndCloseTheConnection) {
    black_hole hole;
    ASSERT_TRUE(hole.open());
    const std::uint16_t dead = loopback::free_port();
    ASSERT_NE(dead, 0);
    const std::string dead_at = "127.0.0.1:" + std::to_string(dead);
    const std::string hole_at = "127.0.0.1:" + std::to_string(hole.port());
    const std::string site = web->authority();
    // Every answer names its reason on its body's second line: the row's text, or its start where the end
    // is the system's.
    const std::string no_target = "no valid host and port to connect to";
    const std::string unresolvable = "resolve 'nonexistent.invalid' failed: ";
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"host-port-above-range", "GET / HTTP/1.1\r\nHost: 127.0.0.1:70000\r\n\r\n", 400, no_target},
        {"host-port-zero", "GET / HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n", 400, no_target},
        {"host-port-not-numeric", "GET / HTTP/1.1\r\nHost: 127.0.0.1:http\r\n\r\n", 400, no_target},
        {"host-empty-name", "GET / HTTP/1.1\r\nHost: :" + std::to_string(web->port()) + "\r\n\r\n", 400,
         no_target},
        {"absolute-target-port-above-range",
         "GET http://127.0.0.1:99999/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, no_target},
        {"connect-port-above-range", "CONNECT 127.0.0.1:65536 HTTP/1.1\r\n\r\n", 400, no_target},
        {"connect-empty-host", "CONNECT :443 HTTP/1.1\r\n\r\n", 400, no_target},
        {"host-field-missing", "GET / HTTP/1.1\r\nUser-Agent: zandrel-e2e\r\n\r\n", 400, no_target},
        {"host-field-empty", "GET / HTTP/1.1\r\nHost: \r\n\r\n", 400, no_target},
        {"host-field-twice", "GET / HTTP/1.1\r\nHost: " + site + "\r\nHost: " + site + "\r\n\r\n", 400,
         "more than one Host field, or a folded one"},
        {"not-http", "\x01\x02 hello there\r\n\r\n", 400, "malformed request line"},
        {"head-over-8192-bytes",
         "GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site + "\r\nX-Fill: " + std::string(9000, 'f') +
             "\r\n\r\n",
         431, "request head over 8192 bytes"},
        {"refused-port-get", "GET http://" + dead_at + "/ HTTP/1.1\r\nHost: " + dead_at + "\r\n\r\n", 502,
         "connect " + dead_at + ": Connection refused"},
        {"refused-port-connect", "CONNECT " + dead_at + " HTTP/1.1\r\nHost: " + dead_at + "\r\n\r\n", 502,
         "connect " + dead_at + ": Connection refused"},
        {"unresolvable-name-get",
         "GET http://nonexistent.invalid/ HTTP/1.1\r\nHost: nonexistent.invalid\r\n\r\n", 502, unresolvable},
        {"unresolvable-name-connect",
         "CONNECT nonexistent.invalid:443 HTTP/1.1\r\nHost: nonexistent.invalid:443\r\n\r\n", 502,
         unresolvable},
        // A listener whose accept queue is full: the connect hangs until the proxy's 8 s time-out.
        {"connect-time-out-get", "GET http://" + hole_at + "/ HTTP/1.1\r\nHost: " + hole_at + "\r\n\r\n", 504,
         "connect " + hole_at + ": connect timeout with '8' seconds"},
        {"connect-time-out-connect", "CONNECT " + hole_at + " HTTP/1.1\r\nHost: " + hole_at + "\r\n\r\n", 504,
         "connect " + hole_at + ": connect timeout with '8' seconds"},
    };
    // All requests go out first and the answers are read afterwards, so the time-outs run side by side.
    std::vector<std::unique_ptr<tcp_client>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<tcp_client>());
        ASSERT_TRUE(clients.back()->connect(proxy->port())) << c.name << ": " << clients.back()->error();
        ASSERT_TRUE(clients.back()->send_all(c.request)) << c.name << ": " << clients.back()->error();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        tcp_client& t = *clients[i];
        const std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed()) << "the proxy kept the connection open after: " << raw;
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, c.status) << raw;
        EXPECT_EQ(lower(a.field("Connection")), "close") << raw;
        if (a.has_field("Content-Length")) {
            EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size())) << raw;
        }
        const std::vector<std::string> lines = lines_starting(a.body, "");
        ASSERT_EQ(lines.size(), 2u) << raw;
        EXPECT_TRUE(a.body.ends_with("\n")) << raw;
        EXPECT_TRUE(lines[1].starts_with(c.why)) << raw;
        if (!c.why.ends_with(": ")) {
            EXPECT_EQ(lines[1], c.why);
        }
    }
    // The refused requests did not disturb the proxy.
    curl_run ok({"-sS", "-x", P(), web->url("/_echo")});
    ASSERT_TRUE(ok.run());
    EXPECT_EQ(lines_starting(ok.out(), "site="), std::vector<std::string>{"site=0"});
}

TEST_F(ProxySingleLevel, ConnectTimeOutToANonRoutableAddressIs504) {
    // Where no route leads to such an address, or something answers for every address, the connect ends at
    // once and shows no time-out; the full-backlog rows of ErrorAnswersSayWhyAndCloseTheConnection still
    // cover the 504 answer.
    const std::string address = "10.255.255.1";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    std::string outcome = "still connecting";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        outcome = "connected at once";
    } else if (errno != EINPROGRESS) {
        outcome = std::string("failed at once: ") + std::strerror(errno);
    } else {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1500) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            outcome = err == 0 ? "connected within 1.5 s"
                               : std::string("failed within 1.5 s: ") + std::strerror(err);
        }
    }
    ::close(fd);
    if (outcome != "still connecting") {
        GTEST_SKIP()
            << "a connect to " << address << ":80 " << outcome
            << " in this environment, so it cannot show the proxy's connect time-out; the full-backlog "
               "listener rows of ErrorAnswersSayWhyAndCloseTheConnection cover the 504 answer";
    }
    const std::string raw = exchange("GET http://" + address + "/ HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
    const http_answer answer = http_answer::parse(raw);
    EXPECT_EQ(answer.status, 504) << raw;
    EXPECT_EQ(lower(answer.field("Connection")), "close") << raw;
}

TEST_F(ProxySingleLevel, CurlSeesTheProxysErrorStatus) {
    const std::uint16_t dead = loopback::free_port();
    ASSERT_NE(dead, 0);
    const std::string dead_at = "127.0.0.1:" + std::to_string(dead);
    curl_run plain({"-sS", "-x", P(), "-o", "/dev/null", "-w", "%{http_code}", "http://" + dead_at + "/"});
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.out(), "502");
    curl_run tunnel({"-sS", "-p", "-x", P(), "--cacert", web->ca_file(), "https://" + dead_at + "/"});
    tunnel.run();
    EXPECT_EQ(tunnel.exit_code(), 56) << tunnel.err();  // CURLE_RECV_ERROR: the CONNECT was answered 502
    EXPECT_NE(tunnel.err().find("502"), std::string::npos) << tunnel.err();
}

TEST_F(ProxySingleLevel, TlsHandshakeSentStraightToTheProxyIsNotHeld) {
    // A client that speaks TLS to the proxy port sends no request head at all; the proxy must not wait for
    // one forever.
    curl_run tls({"-sS", "--max-time", "15", "https://" + proxy->authority() + "/"});
    tls.run();
    EXPECT_NE(tls.exit_code(), 0) << tls.out();
    EXPECT_NE(tls.exit_code(), 28) << "curl timed out: the proxy held the connection; " << tls.err();
}

TEST_F(ProxySingleLevel, HeadsUpTo8192BytesAreServedLongerOnesAre431) {
    const std::string site = web->authority();
    // A head of exactly size bytes: two filler fields, so that no single line is too long for nginx.
    const auto head_of = [&](std::size_t size) {
        const std::string start = "GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site + "\r\n";
        const std::string fields = "X-Fill-1: \r\nX-Fill-2: \r\nConnection: close\r\n\r\n";
        const std::size_t fill = size - start.size() - fields.size();
        return start + "X-Fill-1: " + std::string(fill / 2, 'a') +
               "\r\nX-Fill-2: " + std::string(fill - fill / 2, 'b') + "\r\nConnection: close\r\n\r\n";
    };
    struct Case {
        std::size_t size;
        int status;
    };
    for (const Case c : {Case{4000, 200}, Case{8192, 200}, Case{8193, 431}, Case{20000, 431}}) {
        SCOPED_TRACE("head of " + std::to_string(c.size) + " bytes");
        const std::string head = head_of(c.size);
        ASSERT_EQ(head.size(), c.size);
        const std::string raw = exchange(head);
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, c.status) << raw.substr(0, 400);
        if (c.status == 200) {
            EXPECT_EQ(lines_starting(a.body, "site="), std::vector<std::string>{"site=0"});
        }
    }
}

TEST_F(ProxySingleLevel, HeadsSplitOverSeveralWritesAreGathered) {
    const std::string site = web->authority();
    const std::string get =
        "GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n";
    const std::string connect = "CONNECT " + site + " HTTP/1.1\r\nHost: " + site + "\r\n\r\n";
    const std::string inner = "GET /_echo HTTP/1.1\r\nHost: inner.example\r\nConnection: close\r\n\r\n";
    const auto split_at = [](const std::string& s, std::vector<std::size_t> cuts) {
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            pieces.push_back(s.substr(from, cut - from));
            from = cut;
        }
        pieces.push_back(s.substr(from));
        return pieces;
    };
    std::vector<std::string> bytewise;
    for (const char ch : get) bytewise.emplace_back(1, ch);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool tunnel;
    };
    const std::vector<Case> cases = {
        {"line-then-fields-then-end", split_at(get, {get.find("\r\n") + 2, get.find("Connection")}), false},
        {"inside-the-empty-line", split_at(get, {get.size() - 1}), false},
        {"one-byte-per-write", bytewise, false},
        {"connect-split-with-tunnel-bytes-in-the-last-write",
         split_at(connect + inner, {10, connect.size() - 3}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(t.send_all(piece)) << t.error();
            // Lets each piece arrive as a read of its own.
            std::this_thread::sleep_for(c.pieces.size() > 10 ? 3ms : 30ms);
        }
        std::string raw = t.recv_until_close(k_io_wait);
        if (c.tunnel) {
            ASSERT_EQ(raw.substr(0, k_connect_answer.size()), k_connect_answer) << raw;
            raw.erase(0, k_connect_answer.size());
        }
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, 200) << raw;
        EXPECT_EQ(echo_of(a.body), echo_body(0, c.tunnel ? "inner.example" : site)) << raw;
    }
}

TEST_F(ProxySingleLevel, RequestBodiesOfAnySizeLeaveTheConnectionUsable) {
    temp_dir dir("zandrel-e2e-post");
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::string> extra;
    };
    // Bodies span many relay buffers but stay below nginx's default 1 MiB request body limit.
    const Case cases[] = {
        {"empty", 0, {}},
        {"content-length", 1000000, {}},
        {"chunked", 1000000, {"-H", "Transfer-Encoding: chunked"}},
        {"expect-100-continue", 1000000, {"-H", "Expect: 100-continue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(std::string(c.name) + ".bin");
        ASSERT_FALSE(test_file::write_pattern(file, c.size, 5).empty());
        std::vector<std::string> args = {"-sS", "-v", "-x", P(), "--data-binary", "@" + file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        for (const std::string& a :
             {std::string("-H"), std::string("Content-Type: application/octet-stream"), web->url("/_echo", 0),
              std::string("--next"), std::string("-x"), P(), web->url("/_echo", 1)}) {
            args.push_back(a);
        }
        curl_run post(args);
        ASSERT_TRUE(post.run());
        EXPECT_EQ(count_of(post.err(), "Re-using existing connection"), 1u) << post.err();
        EXPECT_EQ(echo_of(post.out()),
                  echo_body(0, web->authority(0), "POST") + echo_body(1, web->authority(1)));
    }
}

TEST_F(ProxySingleLevel, ProxyAuthorizationDoesNotReachTheOrigin) {
    // curl's own proxy login, on two requests of one connection.
    curl_run login({"-sS", "-x", P(), "--proxy-user", "alice:s3cret", "--proxy-basic", web->url("/_echo"),
                    web->url("/_echo")});
    ASSERT_TRUE(login.run());
    EXPECT_EQ(echo_of(login.out()), echo_body(0, web->authority()) + echo_body(0, web->authority()));

    // Any spelling of the field name, with the fields around it kept.
    const std::string site = web->authority();
    const std::string raw = exchange("GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site +
                                     "\r\nproxy-AUTHORIZATION: Basic eDp5\r\nConnection: close\r\n\r\n");
    const http_answer a = http_answer::parse(raw);
    EXPECT_EQ(a.status, 200) << raw;
    EXPECT_EQ(echo_of(a.body), echo_body(0, site)) << raw;
}

TEST_F(ProxySingleLevel, RequestsForTheProxysOwnAddressAreRefused) {
    // A driver of its own: a proxy that misses one of these cases connects to itself over and over until
    // it runs out of descriptors, and would take the suite's shared driver down with it.
    auto own = proxy_driver::single_level();
    ASSERT_TRUE(own->start());
    const std::string self = own->authority();
    const std::string self_by_name = "localhost:" + std::to_string(own->port());
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"absolute-target", "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
        {"origin-form-with-host", "GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
        {"connect", "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n"},
        {"absolute-target-by-host-name",
         "GET http://" + self_by_name + "/ HTTP/1.1\r\nHost: " + self_by_name + "\r\n\r\n"},
        {"connect-by-host-name",
         "CONNECT " + self_by_name + " HTTP/1.1\r\nHost: " + self_by_name + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(own->port())) << t.error();
        ASSERT_TRUE(t.send_all(c.request)) << t.error();
        const std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed()) << "the connection stayed open: " << raw;
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, 508) << raw;
        EXPECT_EQ(lower(a.field("Connection")), "close") << raw;
    }
    curl_run ok({"-sS", "-x", own->proxy_url(), web->url("/_echo")}, k_io_wait);
    ASSERT_TRUE(ok.run()) << own->diagnostics();
    EXPECT_EQ(echo_of(ok.out()), echo_body(0, web->authority()));
    EXPECT_TRUE(own->stop());
}

TEST_F(ProxySingleLevel, HalfClosedClientGetsTheWholeAnswer) {
    // nginx takes a client's half-close during a large answer for an abort, so the large answers come from
    // Python's http.server, which sends on (and closes after each answer).
    python_http_origin origin;
    ASSERT_TRUE(origin.start());
    const std::size_t size = (8u << 20) + 13;
    const std::string sha = origin.write_pattern_file("big.bin", size, 21);
    ASSERT_FALSE(sha.empty());
    const std::string big = origin.authority();
    const std::string small = web->authority();
    struct Case {
        const char* name;
        std::string request;
        bool tunnel;
        std::string expected_sha;  // empty: the answer is /_echo's
    };
    const Case cases[] = {
        // Origin-form, routed by its Host field: http.server does not take absolute targets.
        {"plain-request", "GET /big.bin HTTP/1.1\r\nHost: " + big + "\r\n\r\n", false, sha},
        {"inside-a-connect-tunnel",
         "CONNECT " + big + " HTTP/1.1\r\nHost: " + big + "\r\n\r\nGET /big.bin HTTP/1.1\r\nHost: " + big +
             "\r\n\r\n",
         true, sha},
        // A kept-alive origin closes only once the passed-on half-close reaches it, and the client then sees
        // its connection end.
        {"kept-alive-origin-sees-the-end",
         "GET http://" + small + "/_echo HTTP/1.1\r\nHost: " + small + "\r\n\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        ASSERT_TRUE(t.send_all(c.request)) << t.error();
        ASSERT_TRUE(t.shutdown_write());
        std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed()) << "the connection did not end: " << t.error();
        if (c.tunnel) {
            ASSERT_EQ(raw.substr(0, k_connect_answer.size()), k_connect_answer) << raw.substr(0, 300);
            raw.erase(0, k_connect_answer.size());
        }
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, 200) << a.head;
        if (c.expected_sha.empty()) {
            EXPECT_EQ(echo_of(a.body), echo_body(0, small));
        } else {
            EXPECT_EQ(a.body.size(), size);
            EXPECT_EQ(test_file::sha256(a.body), c.expected_sha);
        }
    }
}

// IPv6 literals as targets: an nginx of its own that listens on [::1] as well.
TEST_F(ProxySingleLevel, Ipv6LiteralTargetsWork) {
    nginx_server::options o;
    o.ipv6 = true;
    nginx_server six(o);
    ASSERT_TRUE(six.start());
    const std::string authority = "[::1]:" + std::to_string(six.port());

    curl_run get({"-sS", "-x", P(), "http://" + authority + "/_echo"});
    ASSERT_TRUE(get.run());
    EXPECT_EQ(echo_of(get.out()), echo_body(0, authority));

    const std::string raw =
        exchange("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                 "\r\n\r\nGET /_echo HTTP/1.1\r\nHost: six.example\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(raw.substr(0, k_connect_answer.size()), k_connect_answer) << raw;
    const http_answer a = http_answer::parse(raw.substr(k_connect_answer.size()));
    EXPECT_EQ(a.status, 200) << raw;
    EXPECT_EQ(echo_of(a.body), echo_body(0, "six.example"));
}

}  // namespace
