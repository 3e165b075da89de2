// Proxies in a chain, and the driver's own life: a multi-level driver in front of a single-level one and
// in front of tinyproxy, both before nginx; a multi-level driver whose next proxy is gone (answered 502) or
// is itself; a stop while tunnels carry data; and debug logs that name hosts but never header values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/tcp_client.h"
#include "support/test_file.h"
#include "support/tinyproxy_server.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::curl_run;
using zandrel_test::http_answer;
using zandrel_test::k_connect_answer;
using zandrel_test::k_io_wait;
using zandrel_test::lines_starting;
using zandrel_test::loopback;
using zandrel_test::lower;
using zandrel_test::nginx_server;
using zandrel_test::proxy_driver;
using zandrel_test::read_answer;
using zandrel_test::tcp_client;
using zandrel_test::test_file;
using zandrel_test::tinyproxy_server;

// nginx (two plain sites and TLS); a single-level driver; a multi-level driver in front of it; tinyproxy;
// and a multi-level driver in front of tinyproxy.
class ProxyChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_server::options o;
        o.sites = 2;
        o.tls = true;
        web = std::make_unique<nginx_server>(o);
        single = proxy_driver::single_level();
        tiny = std::make_unique<tinyproxy_server>();
        started = web->start();
        if (started) started = single->start();
        if (started) started = tiny->start();
        if (started) {
            via_single = proxy_driver::multi_level(single->authority());
            started = via_single->start();
        }
        if (started) {
            via_tiny = proxy_driver::multi_level(tiny->authority());
            started = via_tiny->start();
        }
    }
    static void TearDownTestSuite() {
        // Front to back, each checked for a clean stop.
        for (auto* d : {&via_tiny, &via_single, &single}) {
            if (*d && (*d)->running()) {
                auto stopped = (*d)->stop();
                if (!stopped) ADD_FAILURE() << stopped;
            }
            d->reset();
        }
        tiny.reset();
        web.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(started);
        for (auto* d : drivers()) {
            ASSERT_TRUE(d->running())
                << "a driver ended (" << d->status_text() << ") before this test; " << d->diagnostics();
        }
    }
    void TearDown() override {
        for (auto* d : drivers()) {
            EXPECT_TRUE(d->running())
                << "a driver ended (" << d->status_text() << ") during this test; " << d->diagnostics();
            if (HasFailure()) std::cerr << "[driver " << d->authority() << "] " << d->diagnostics() << "\n";
        }
        if (HasFailure()) std::cerr << "[tinyproxy] " << tiny->log() << "\n";
    }
    static std::vector<proxy_driver*> drivers() { return {single.get(), via_single.get(), via_tiny.get()}; }

    struct route {
        const char* name;
        proxy_driver* front;
    };
    static std::vector<route> routes() {
        return {{"multi-level-then-single-level", via_single.get()},
                {"multi-level-then-tinyproxy", via_tiny.get()}};
    }

    static inline std::unique_ptr<nginx_server> web;
    static inline std::unique_ptr<proxy_driver> single;
    static inline std::unique_ptr<tinyproxy_server> tiny;
    static inline std::unique_ptr<proxy_driver> via_single;
    static inline std::unique_ptr<proxy_driver> via_tiny;
    static inline ::testing::AssertionResult started = ::testing::AssertionFailure();
};

TEST_F(ProxyChain, PlainAndTunnelledDownloadsAreByteExact) {
    const std::string small = test_file::pattern(300001, 71);
    ASSERT_FALSE(web->write_file("chain/small.bin", small).empty());
    const std::string big_sha = web->write_pattern_file("chain/big.bin", 32u << 20, 73);
    ASSERT_FALSE(big_sha.empty());
    for (const route& r : routes()) {
        SCOPED_TRACE(r.name);
        const std::string P = r.front->proxy_url();
        curl_run plain({"-sS", "-x", P, web->url("/chain/small.bin")});
        ASSERT_TRUE(plain.run());
        EXPECT_TRUE(plain.out() == small) << plain.out().size() << " bytes, not the file";

        curl_run tls({"-sS", "-p", "-x", P, "--cacert", web->ca_file(), web->tls_url("/chain/small.bin")});
        ASSERT_TRUE(tls.run());
        EXPECT_TRUE(tls.out() == small) << tls.out().size() << " bytes, not the file";

        curl_run big({"-sS", "-x", P, web->url("/chain/big.bin")}, 180s);
        ASSERT_TRUE(big.run());
        EXPECT_EQ(test_file::sha256(big.out()), big_sha);
    }
}

TEST_F(ProxyChain, KeepAliveRequestsToTwoHostsReachEachHost) {
    for (const route& r : routes()) {
        SCOPED_TRACE(r.name);
        curl_run get({"-sS", "-v", "-x", r.front->proxy_url(), web->url("/_echo", 0), web->url("/_echo", 1),
                      web->url("/_echo", 0)});
        ASSERT_TRUE(get.run());
        // tinyproxy may end a client connection after each answer; the single-level driver keeps it.
        if (r.front == via_single.get()) {
            EXPECT_NE(get.err().find("Re-using existing connection"), std::string::npos) << get.err();
        }
        EXPECT_EQ(lines_starting(get.out(), "site="),
                  (std::vector<std::string>{"site=0", "site=1", "site=0"}))
            << get.out();
    }
}

TEST_F(ProxyChain, ConnectIsAnsweredByTheNextProxy) {
    const std::string site = web->authority();
    const std::string inner = "GET /_echo HTTP/1.1\r\nHost: chained.example\r\nConnection: close\r\n\r\n";
    for (const route& r : routes()) {
        SCOPED_TRACE(r.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(r.front->port())) << t.error();
        ASSERT_TRUE(t.send_all("CONNECT " + site + " HTTP/1.1\r\nHost: " + site + "\r\n\r\n"));
        const std::string head = t.recv_until("\r\n\r\n", k_io_wait);
        const http_answer answer = http_answer::parse(head);
        EXPECT_EQ(answer.status, 200) << head;
        // The multi-level driver adds nothing of its own: the single-level driver's exact answer arrives.
        if (r.front == via_single.get()) {
            EXPECT_EQ(head, k_connect_answer);
        }
        ASSERT_TRUE(t.send_all(inner));
        const http_answer a = http_answer::parse(t.recv_until_close(k_io_wait));
        EXPECT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(lines_starting(a.body, "host="), std::vector<std::string>{"host=chained.example"});
    }
}

TEST_F(ProxyChain, TheNextProxysErrorAnswersPassThrough) {
    const std::uint16_t dead = loopback::free_port();
    ASSERT_NE(dead, 0);
    const std::string dead_at = "127.0.0.1:" + std::to_string(dead);
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"refused-port", "GET http://" + dead_at + "/ HTTP/1.1\r\nHost: " + dead_at + "\r\n\r\n", 502},
        {"missing-host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"head-over-8192-bytes",
         "GET http://" + web->authority() + "/ HTTP/1.1\r\nX-Fill: " + std::string(9000, 'f') + "\r\n\r\n",
         431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(via_single->port())) << t.error();
        ASSERT_TRUE(t.send_all(c.request));
        const std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed());
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, c.status) << raw;
        EXPECT_EQ(lower(a.field("Connection")), "close") << raw;
    }
}

TEST_F(ProxyChain, ProxyAuthorizationStopsAtTheSingleLevelProxy) {
    curl_run get({"-sS", "-x", via_single->proxy_url(), "--proxy-user", "bob:hunter2", "--proxy-basic",
                  web->url("/_echo")});
    ASSERT_TRUE(get.run());
    EXPECT_EQ(lines_starting(get.out(), "proxy_authorization="),
              std::vector<std::string>{"proxy_authorization="})
        << get.out();
    EXPECT_EQ(lines_starting(get.out(), "site="), std::vector<std::string>{"site=0"}) << get.out();
}

// A next proxy that cannot be reached is answered as single-level mode answers a target that cannot be
// reached: 502 in the same form, then the connection ends.
TEST(ProxyDriverEndToEnd, MultiLevelWithoutItsNextProxyAnswers502AndCloses) {
    const std::uint16_t dead = loopback::free_port();
    ASSERT_NE(dead, 0);
    const std::string dead_at = "127.0.0.1:" + std::to_string(dead);
    auto front = proxy_driver::multi_level(dead_at);
    auto single = proxy_driver::single_level();
    ASSERT_TRUE(front->start());
    ASSERT_TRUE(single->start());
    for (const std::string& request :
         {"GET http://" + dead_at + "/ HTTP/1.1\r\nHost: " + dead_at + "\r\n\r\n",
          "CONNECT " + dead_at + " HTTP/1.1\r\nHost: " + dead_at + "\r\n\r\n"}) {
        SCOPED_TRACE(request);
        std::string answers[2];
        for (int i = 0; i < 2; ++i) {
            tcp_client t;
            ASSERT_TRUE(t.connect((i == 0 ? front : single)->port())) << t.error();
            ASSERT_TRUE(t.send_all(request));
            answers[i] = t.recv_until_close(k_io_wait);
            EXPECT_TRUE(t.peer_closed()) << t.error();
        }
        const http_answer a = http_answer::parse(answers[0]);
        EXPECT_EQ(a.status, 502) << answers[0];
        EXPECT_EQ(lower(a.field("Connection")), "close") << answers[0];
        EXPECT_EQ(answers[0], answers[1]);
    }
    // curl sees the answer, for a plain request and for a tunnel.
    curl_run plain({"-sS", "-x", front->proxy_url(), "-o", "/dev/null", "-w", "%{http_code}",
                    "http://" + dead_at + "/"});
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.out(), "502");
    curl_run tunnel({"-sS", "-p", "-x", front->proxy_url(), "https://" + dead_at + "/"});
    tunnel.run();
    EXPECT_NE(tunnel.err().find("502"), std::string::npos) << tunnel.err();
    EXPECT_TRUE(front->stop());
    EXPECT_TRUE(single->stop());
}

TEST(ProxyDriverEndToEnd, MultiLevelRefusesItsOwnListenerAsNextProxy) {
    struct Case {
        const char* name;
        std::string local_address;
    };
    for (const Case& c : {Case{"loopback", "127.0.0.1"}, Case{"any-address", "0.0.0.0"}}) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = loopback::free_port();
        ASSERT_NE(port, 0);
        proxy_driver self("multi", c.local_address + ":" + std::to_string(port),
                          "127.0.0.1:" + std::to_string(port));
        const auto started = self.start();
        EXPECT_FALSE(started) << "a multi-level proxy started with itself as its next proxy";
        EXPECT_FALSE(self.running());
        EXPECT_EQ(self.status_text(), "exit 1") << self.diagnostics();
        EXPECT_FALSE(loopback::accepts(port)) << "something still listens on " << port;
    }
}

TEST(ProxyDriverEndToEnd, StopsCleanlyWhileTunnelsCarryData) {
    nginx_server web;
    ASSERT_TRUE(web.start());
    ASSERT_FALSE(web.write_pattern_file("stop.bin", 16u << 20, 81).empty());
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    const std::string site = web.authority();
    // Tunnels and plain requests whose answers nobody reads, and idle kept-alive connections.
    std::vector<std::unique_ptr<tcp_client>> clients;
    for (int i = 0; i < 10; ++i) {
        auto tunnel = std::make_unique<tcp_client>();
        ASSERT_TRUE(tunnel->connect(proxy->port())) << tunnel->error();
        ASSERT_TRUE(tunnel->send_all("CONNECT " + site +
                                     " HTTP/1.1\r\n\r\nGET /stop.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        clients.push_back(std::move(tunnel));
        auto plain = std::make_unique<tcp_client>();
        ASSERT_TRUE(plain->connect(proxy->port())) << plain->error();
        ASSERT_TRUE(
            plain->send_all("GET http://" + site + "/stop.bin HTTP/1.1\r\nHost: " + site + "\r\n\r\n"));
        clients.push_back(std::move(plain));
        auto idle = std::make_unique<tcp_client>();
        ASSERT_TRUE(idle->connect(proxy->port())) << idle->error();
        ASSERT_TRUE(idle->send_all("GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site + "\r\n\r\n"));
        EXPECT_EQ(read_answer(*idle).status, 200);
        clients.push_back(std::move(idle));
    }
    // The data is under way: the first bytes of each big answer have arrived.
    for (std::size_t i = 0; i < clients.size(); i += 3) {
        EXPECT_FALSE(clients[i]->recv_exact(64 * 1024, k_io_wait).empty());
        EXPECT_FALSE(clients[i + 1]->recv_exact(64 * 1024, k_io_wait).empty());
    }
    EXPECT_TRUE(proxy->stop());
    // Every client sees its connection end.
    for (auto& c : clients) {
        c->recv_until_close(k_io_wait);
        EXPECT_TRUE(c->peer_closed()) << c->error();
    }
}

TEST(ProxyDriverEndToEnd, LogsNameHostsButNoHeaderValues) {
    nginx_server web;
    ASSERT_TRUE(web.start());
    auto proxy = proxy_driver::single_level();
    ASSERT_TRUE(proxy->start());
    const std::string secret = "c2VjcmV0LXBhc3N3b3Jk";
    const std::string site = web.authority();
    const std::string fields = "Proxy-Authorization: Basic " + secret + "\r\nAuthorization: Bearer " +
                               secret + "\r\nCookie: session=" + secret + "\r\n";
    // Served, tunnelled and refused requests, each carrying the secret in its fields.
    const std::string requests[] = {
        "GET http://" + site + "/_echo HTTP/1.1\r\nHost: " + site + "\r\n" + fields +
            "Connection: close\r\n\r\n",
        "CONNECT " + site + " HTTP/1.1\r\n" + fields +
            "\r\nGET /_echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:70000\r\n" + fields + "\r\n",
        "GET / HTTP/1.1\r\n" + fields + "\r\n",
        "GET http://" + site + "/ HTTP/1.1\r\nX-Fill: " + std::string(9000, 'f') + "\r\n" + fields + "\r\n",
    };
    for (const std::string& r : requests) {
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        ASSERT_TRUE(t.send_all(r));
        const http_answer a = http_answer::parse(t.recv_until_close(k_io_wait));
        EXPECT_NE(a.status, 0) << r.substr(0, 80);
    }
    ASSERT_TRUE(proxy->stop());
    const std::string log = proxy->log();
    EXPECT_NE(log.find(std::to_string(web.port())), std::string::npos) << "the log names no target: " << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
