// Bulk data through the single-level proxy: large downloads checked by SHA-256, slow and paused readers
// that the relay must not cut off, uploads through a tunnel ended by a half-close, and two hundred tunnels
// at once.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/nginx_server.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::curl_run;
using zandrel_test::http_answer;
using zandrel_test::k_connect_answer;
using zandrel_test::k_io_wait;
using zandrel_test::MiB;
using zandrel_test::nginx_server;
using zandrel_test::proxy_driver;
using zandrel_test::sha256_sink;
using zandrel_test::tcp_client;
using zandrel_test::temp_dir;
using zandrel_test::test_file;

// The relay of the original design gave up on a peer that had not taken its bytes for about 12 s (40960
// waits of 300 µs); slow and paused readers here stay well beyond that.
constexpr auto k_reader_pause = 16s;

class ProxyTransfers : public zandrel_test::single_level_suite<ProxyTransfers, 1> {};

TEST_F(ProxyTransfers, LargeDownloadsArriveWhole) {
    // 256 MiB in every build: the relay moves buffers without copying, so sanitizers slow it little.
    const std::uint64_t size = 256 * MiB;
    const std::string sha = web->write_pattern_file("large.bin", size, 41);
    ASSERT_FALSE(sha.empty());
    temp_dir out("zandrel-e2e-large");
    ASSERT_TRUE(out.ok());
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"plain", {"-x", P(), web->url("/large.bin")}},
        {"https-through-a-tunnel", {"-p", "-x", P(), "--cacert", web->ca_file(), web->tls_url("/large.bin")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = out.file(std::string(c.name) + ".bin");
        std::vector<std::string> args = {"-sS", "-o", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        curl_run get(args, 300s);
        ASSERT_TRUE(get.run());
        EXPECT_EQ(test_file::sha256_file(file), sha);
        std::remove(file.c_str());
    }
}

TEST_F(ProxyTransfers, RateLimitedDownloadsAreNotCutOff) {
    // 20 MiB at 1 MiB/s: about 20 s of a reader slower than the origin, plain and through a tunnel at
    // the same time (a smaller file than the 256 MiB one, so that the suite stays short).
    const std::uint64_t size = 20 * MiB;
    const std::string sha = web->write_pattern_file("slow.bin", size, 43);
    ASSERT_FALSE(sha.empty());
    temp_dir out("zandrel-e2e-slow");
    ASSERT_TRUE(out.ok());
    curl_run plain(
        {"-sS", "--limit-rate", "1M", "-o", out.file("plain.bin"), "-x", P(), web->url("/slow.bin")}, 120s);
    curl_run tunnel({"-sS", "--limit-rate", "1M", "-o", out.file("tunnel.bin"), "-p", "-x", P(), "--cacert",
                     web->ca_file(), web->tls_url("/slow.bin")},
                    120s);
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(tunnel.start());
    plain.wait();
    tunnel.wait();
    EXPECT_EQ(plain.exit_code(), 0) << plain.err();
    EXPECT_EQ(tunnel.exit_code(), 0) << tunnel.err();
    EXPECT_EQ(test_file::sha256_file(out.file("plain.bin")), sha);
    EXPECT_EQ(test_file::sha256_file(out.file("tunnel.bin")), sha);
}

TEST_F(ProxyTransfers, PausedReadersGetEverythingAfterThePause) {
    // Enough to fill every socket buffer between nginx and the reader, so that the proxy's sends stall
    // for the whole pause.
    const std::uint64_t size = 64 * MiB;
    const std::string sha = web->write_pattern_file("paused.bin", size, 47);
    ASSERT_FALSE(sha.empty());
    const std::string site = web->authority();
    const std::string get = "GET /paused.bin HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n";
    tcp_client plain;
    tcp_client tunnel;
    ASSERT_TRUE(plain.connect(proxy->port())) << plain.error();
    ASSERT_TRUE(tunnel.connect(proxy->port())) << tunnel.error();
    ASSERT_TRUE(plain.send_all("GET http://" + site + "/paused.bin HTTP/1.1\r\nHost: " + site +
                               "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(tunnel.send_all("CONNECT " + site + " HTTP/1.1\r\nHost: " + site + "\r\n\r\n" + get));
    // Reads nothing for a while: a paused download, a backgrounded tab.
    std::this_thread::sleep_for(k_reader_pause);
    struct Case {
        const char* name;
        tcp_client& client;
        bool tunnel;
    };
    for (const Case& c : {Case{"plain", plain, false}, Case{"tunnel", tunnel, true}}) {
        SCOPED_TRACE(c.name);
        std::string raw = c.client.recv_until_close(k_io_wait * 3);
        EXPECT_TRUE(c.client.peer_closed());
        if (c.tunnel) {
            ASSERT_EQ(raw.substr(0, k_connect_answer.size()), k_connect_answer) << raw.substr(0, 300);
            raw.erase(0, k_connect_answer.size());
        }
        const http_answer a = http_answer::parse(raw);
        EXPECT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(a.body.size(), size);
        EXPECT_EQ(test_file::sha256(a.body), sha);
    }
}

TEST_F(ProxyTransfers, UploadsThroughATunnelArriveWholeAndTheHalfCloseIsPassedOn) {
    // The sink answers only once it has read the end of the stream: the client's half-close must travel
    // through the proxy for any answer to come back.
    sha256_sink sink;
    ASSERT_TRUE(sink.start());
    struct Case {
        const char* name;
        std::size_t size;
    };
    for (const Case c : {Case{"nothing-but-the-half-close", 0}, Case{"sixteen-mib", 16 * MiB + 5}}) {
        SCOPED_TRACE(c.name);
        const std::string data = test_file::pattern(c.size, 53);
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        ASSERT_TRUE(t.send_all("CONNECT " + sink.authority() + " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(t.recv_exact(k_connect_answer.size(), k_io_wait), k_connect_answer);
        ASSERT_TRUE(t.send_all(data, k_io_wait)) << t.error();
        ASSERT_TRUE(t.shutdown_write());
        const std::string answer = t.recv_until_close(k_io_wait);
        EXPECT_EQ(answer, test_file::sha256(data) + "  -\n");
        EXPECT_TRUE(t.peer_closed());
    }
}

TEST_F(ProxyTransfers, TwoHundredTunnelsAtOnce) {
    constexpr int k_threads = 8;
    constexpr int k_per_thread = 25;
    constexpr int k_files = 4;
    std::vector<std::string> shas;
    for (int f = 0; f < k_files; ++f) {
        shas.push_back(
            web->write_pattern_file("tunnel/" + std::to_string(f) + ".bin", 200 * 1024 + f, 60 + f));
        ASSERT_FALSE(shas.back().empty());
    }
    const std::string site = web->authority();
    // Every tunnel stands before the first request goes through any of them.
    std::latch all_open(k_threads);
    std::vector<std::vector<std::string>> errors(k_threads);
    std::vector<std::thread> threads;
    for (int th = 0; th < k_threads; ++th) {
        threads.emplace_back([&, th] {
            std::vector<std::string>& err = errors[th];
            std::vector<std::unique_ptr<tcp_client>> tunnels;
            for (int i = 0; i < k_per_thread; ++i) {
                auto t = std::make_unique<tcp_client>();
                if (!t->connect(proxy->port(), k_io_wait)) {
                    err.push_back("connect: " + t->error());
                } else if (!t->send_all("CONNECT " + site + " HTTP/1.1\r\nHost: " + site + "\r\n\r\n")) {
                    err.push_back("send CONNECT: " + t->error());
                }
                tunnels.push_back(std::move(t));
            }
            for (auto& t : tunnels) {
                if (!t->connected()) continue;
                const std::string answer = t->recv_exact(k_connect_answer.size(), k_io_wait);
                if (answer != k_connect_answer)
                    err.push_back("CONNECT answer: '" + answer + "' " + t->error());
            }
            all_open.arrive_and_wait();
            for (int i = 0; i < k_per_thread; ++i) {
                const int file = (th * k_per_thread + i) % k_files;
                if (!tunnels[i]->send_all("GET /tunnel/" + std::to_string(file) + ".bin HTTP/1.1\r\nHost: " +
                                          site + "\r\nConnection: close\r\n\r\n")) {
                    err.push_back("send GET: " + tunnels[i]->error());
                }
            }
            for (int i = 0; i < k_per_thread; ++i) {
                const int file = (th * k_per_thread + i) % k_files;
                const http_answer a = http_answer::parse(tunnels[i]->recv_until_close(k_io_wait));
                if (a.status != 200 || test_file::sha256(a.body) != shas[file]) {
                    err.push_back("tunnel " + std::to_string(th * k_per_thread + i) + ": status " +
                                  std::to_string(a.status) + ", " + std::to_string(a.body.size()) +
                                  " bytes, not file " + std::to_string(file) + " " + tunnels[i]->error());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::size_t failed = 0;
    std::string first;
    for (int th = 0; th < k_threads; ++th) {
        for (const std::string& e : errors[th]) {
            if (failed++ < 10) first += "\n  thread " + std::to_string(th) + ": " + e;
        }
    }
    EXPECT_EQ(failed, 0u) << "failures, the first ones:" << first;
}

}  // namespace
