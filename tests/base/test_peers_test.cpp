// The launchers of real peers that the integration tests and benchmarks build on: nginx (plain, TLS,
// several sites, IPv6), tinyproxy in front of it, curl runs, raw TCP clients and the child process runner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/curl_run.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"
#include "support/tinyproxy_server.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::curl_run;
using zandrel_test::loopback;
using zandrel_test::nginx_server;
using zandrel_test::process_runner;
using zandrel_test::tcp_client;
using zandrel_test::temp_dir;
using zandrel_test::test_file;
using zandrel_test::tinyproxy_server;

// One nginx with two plain sites and a TLS listener, and a tinyproxy, shared by the tests of the suite
// that need them (started once: certificates and starts cost time).
class Peers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_server::options o;
        o.sites = 2;
        o.tls = true;
        web = std::make_unique<nginx_server>(o);
        proxy = std::make_unique<tinyproxy_server>();
        started = web->start();
        if (started) started = proxy->start();
    }
    static void TearDownTestSuite() {
        proxy.reset();
        web.reset();
    }
    void SetUp() override { ASSERT_TRUE(started); }

    static inline std::unique_ptr<nginx_server> web;
    static inline std::unique_ptr<tinyproxy_server> proxy;
    static inline ::testing::AssertionResult started = ::testing::AssertionFailure();
};

TEST_F(Peers, NginxServesFilesByteExactOverPlainAndTls) {
    // Every byte value, an odd size and a size above one socket buffer.
    const std::string body = test_file::pattern(300001, 7);
    ASSERT_FALSE(web->write_file("data/blob.bin", body).empty());

    curl_run plain({"-sS", web->url("/data/blob.bin")});
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.out().size(), body.size());
    EXPECT_TRUE(plain.out() == body);

    curl_run tls({"-sS", "--cacert", web->ca_file(), web->tls_url("/data/blob.bin")});
    ASSERT_TRUE(tls.run());
    EXPECT_TRUE(tls.out() == body);

    // The certificate names localhost too, and is checked: without the CA curl refuses it.
    curl_run by_name({"-sS", "--cacert", web->ca_file(), "--resolve",
                      "localhost:" + std::to_string(web->tls_port()) + ":127.0.0.1",
                      web->tls_url("/data/blob.bin", "localhost")});
    ASSERT_TRUE(by_name.run());
    EXPECT_TRUE(by_name.out() == body);
    curl_run untrusted({"-sS", web->tls_url("/data/blob.bin")});
    untrusted.run();
    EXPECT_EQ(untrusted.exit_code(), 60) << untrusted.err();  // CURLE_PEER_FAILED_VERIFICATION
}

TEST_F(Peers, SitesAnswerWithTheirOwnIdentityAndKeepAlive) {
    ASSERT_NE(web->port(0), web->port(1));
    // Two requests on one connection (curl reuses it and says so), each site telling who it is.
    curl_run both({"-sS", "-v", web->url("/_echo", 0), web->url("/_echo", 0)});
    ASSERT_TRUE(both.run());
    EXPECT_NE(both.err().find("Re-using existing connection"), std::string::npos) << both.err();
    curl_run second({"-sS", web->url("/_echo", 1)});
    ASSERT_TRUE(second.run());
    EXPECT_EQ(second.out().rfind("site=1\n", 0), 0u) << second.out();
    EXPECT_NE(second.out().find("host=" + web->authority(1) + "\n"), std::string::npos) << second.out();
}

TEST_F(Peers, RawClientSpeaksHttpToNginx) {
    tcp_client c;
    ASSERT_TRUE(c.connect(web->port(0))) << c.error();
    ASSERT_TRUE(
        c.send_all("GET /_echo HTTP/1.1\r\nHost: h.example:81\r\nProxy-Authorization: Basic eDp5\r\n"
                   "Connection: close\r\n\r\n"))
        << c.error();
    const std::string head = c.recv_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    const std::string body = c.recv_until_close();
    EXPECT_TRUE(c.peer_closed());
    EXPECT_EQ(body,
              "site=0\nmethod=GET\nuri=/_echo\nhost=h.example:81\nproxy_authorization=Basic eDp5\n"
              "proxy_connection=\n");
}

TEST_F(Peers, TinyproxyForwardsPlainRequestsAndTunnels) {
    const std::string body = test_file::pattern(70000, 3);
    ASSERT_FALSE(web->write_file("via-proxy.bin", body).empty());

    curl_run plain({"-sS", "-x", proxy->proxy_url(), web->url("/via-proxy.bin")});
    ASSERT_TRUE(plain.run()) << proxy->log();
    EXPECT_TRUE(plain.out() == body);

    // CONNECT to the TLS port, which is not 443: the generated configuration allows every port.
    curl_run tunnel(
        {"-sS", "-p", "-x", proxy->proxy_url(), "--cacert", web->ca_file(), web->tls_url("/via-proxy.bin")});
    ASSERT_TRUE(tunnel.run()) << proxy->log();
    EXPECT_TRUE(tunnel.out() == body);
}

TEST(PeerLaunchers, NginxListensOnIpv6LoopbackToo) {
    nginx_server::options o;
    o.ipv6 = true;
    nginx_server web(o);
    ASSERT_TRUE(web.start());
    ASSERT_FALSE(web.write_file("index.html", "six\n").empty());
    tcp_client c;
    ASSERT_TRUE(c.connect(web.port(), 5000ms, "::1")) << c.error();
    ASSERT_TRUE(c.send_all("GET /index.html HTTP/1.0\r\n\r\n"));
    const std::string reply = c.recv_until_close();
    EXPECT_EQ(reply.substr(reply.size() - 4), "six\n") << reply;
}

TEST(PeerLaunchers, StoppedNginxFreesItsPortAndDirectory) {
    std::uint16_t port = 0;
    std::string dir;
    {
        nginx_server web;
        ASSERT_TRUE(web.start());
        port = web.port();
        dir = web.dir();
        EXPECT_TRUE(loopback::listening_by(web.pid(), port));
    }
    EXPECT_FALSE(loopback::accepts(port, 1000ms));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PeerLaunchers, LargePatternFileDigestMatchesItsContent) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string digest = test_file::write_pattern(dir.file("big.bin"), 3 * (1 << 20) + 17, 9);
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, test_file::sha256_file(dir.file("big.bin")));
    EXPECT_EQ(digest, test_file::sha256(test_file::pattern(3 * (1 << 20) + 17, 9)));
    EXPECT_NE(digest, test_file::sha256(test_file::pattern(3 * (1 << 20) + 17, 10)));
    EXPECT_EQ(test_file::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PeerLaunchers, CurlRunEndsAtItsTimeout) {
    // A listener that never accepts: the connection completes in its backlog and no answer ever comes.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    curl_run c({"-sS", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}, 300ms);
    EXPECT_FALSE(c.run());
    EXPECT_TRUE(c.timed_out());
    EXPECT_EQ(c.exit_code(), -1);
    ::close(s);
}

TEST(PeerLaunchers, ProcessRunnerReportsExitAndEscalatesToKill) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    {
        process_runner::options o;
        o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
        o.stdout_path = dir.file("a.out");
        o.stderr_path = dir.file("a.err");
        process_runner p(o);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.wait_for(10s));
        EXPECT_EQ(p.exit_code(), 3);
        EXPECT_EQ(p.read_stdout(), "out\n");
        EXPECT_EQ(p.read_stderr(), "err\n");
    }
    {
        // A child that ignores SIGTERM still ends: SIGKILL follows after the grace time.
        process_runner::options o;
        o.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
        o.stdout_path = dir.file("b.out");
        o.stop_grace = 200ms;
        process_runner p(o);
        ASSERT_TRUE(p.start());
        for (int i = 0; i < 500 && p.read_stdout().empty(); ++i) std::this_thread::sleep_for(10ms);
        p.stop();
        EXPECT_EQ(p.term_signal(), SIGKILL) << p.status_text();
    }
    {
        // A child that ends before it listens fails the wait at once, with its status.
        process_runner::options o;
        o.argv = {"/bin/sh", "-c", "echo no listener here >&2; exit 7"};
        o.stderr_path = dir.file("c.err");
        process_runner p(o);
        ASSERT_TRUE(p.start());
        const auto result = p.wait_listening(loopback::free_port(), 60s);
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find("exit 7"), std::string::npos) << result.message();
        EXPECT_NE(std::string(result.message()).find("no listener here"), std::string::npos);
    }
}

}  // namespace
