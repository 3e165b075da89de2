// The fetch module end to end, through zandrel_http_driver on "nsid.mng.http" against a real origin: the
// body byte for byte whatever its framing, the request it sends, statuses other than 2xx and a server that
// never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "product/http_driver_support.h"
#include "support/http_origin.h"
#include "support/port_holder.h"

namespace {

using zandrel_test::http_driver_run;
using zandrel_test::http_origin;

class HttpFetch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_origin = new http_origin();
        ASSERT_TRUE(s_origin->start());
    }
    static void TearDownTestSuite() {
        delete s_origin;
        s_origin = nullptr;
    }

    static http_origin* s_origin;
    http_driver_run m_driver;
};

http_origin* HttpFetch::s_origin = nullptr;

TEST_F(HttpFetch, DeliversTheBodyByteForByte) {
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/text/a", "hello, zandrel\n"},
        // Chunked coding: the caller gets the body, never the chunk-size lines.
        {"/chunked/a", "chunk one\nthe second, longer chunk\n3\n"},
        // A head that says the body is empty: nothing, not the head's bytes.
        {"/empty/a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = m_driver.run("fetch", s_origin->url(c.path));
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ(c.body, r.out);
        EXPECT_EQ("", r.err);
    }
}

// Interim answers (100 Continue, 103 Early Hints, several in a row) only announce the final one, whether
// it follows later or in the same segment.
TEST_F(HttpFetch, SkipsInterimAnswers) {
    for (const char* path :
         {"/interim/100/a", "/interim/103/a", "/interim/100,103,102/a", "/interim-joined/100,103/a"}) {
        SCOPED_TRACE(path);
        const auto r = m_driver.run("fetch", s_origin->url(path));
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("hello, zandrel\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(HttpFetch, SendsOneGetWithHostAndPort) {
    const auto r = m_driver.run("fetch", s_origin->url("/head/x?q=1&r=%20"));
    ASSERT_EQ(0, r.exit_code) << r.status;
    // The port is not HTTP's default, so the Host field names it.
    EXPECT_EQ("GET /head/x?q=1&r=%20 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s_origin->port()) +
                  "\r\nUser-Agent: Boost.Beast/351\r\n\r\n",
              r.out);
}

// An error page is never handed over as the resource asked for; a body that does not fit into the
// session's receive buffer (65535 bytes) fails rather than arriving cut.
TEST_F(HttpFetch, FailsWhenTheAnswerCannotBeDelivered) {
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"/status/404/a", "errcode -1: http response failed with return code '404'\n"},
        {"/status/500/a", "errcode -1: http response failed with return code '500'\n"},
        {"/status/418/a", "errcode -1: http response failed with return code '418'\n"},
        {"/bytes/70000/a", "errcode -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = m_driver.run("fetch", s_origin->url(c.path));
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    }
    // A body that just fits arrives whole.
    const auto r = m_driver.run("fetch", s_origin->url("/bytes/65535/a"));
    ASSERT_EQ(0, r.exit_code) << r.status;
    EXPECT_EQ(std::string(65535, 'x'), r.out);
}

// The request asks for no transfer coding: a body still coded (only a final chunked is taken off) is never
// handed over, and the reason names the coding.
TEST_F(HttpFetch, RefusesTransferCodingsOtherThanChunked) {
    const struct {
        const char* codings;
        const char* error;
    } cases[] = {
        {"gzip,chunked", "errcode -1: transfer coding 'gzip' is not supported\n"},
        {"chunked,gzip", "errcode -1: transfer coding 'gzip' is not supported\n"},
        {"chunked,chunked", "errcode -1: transfer coding 'chunked' applied more than once\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        const auto r = m_driver.run("fetch", s_origin->url(std::string("/coded/") + c.codings + "/a"));
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.error, r.err);
    }
    const auto r = m_driver.run("fetch", s_origin->url("/coded/chunked/a"));
    ASSERT_EQ(0, r.exit_code) << r.status;
    EXPECT_EQ("hello, zandrel\n", r.out);
}

// A server that never answers the request, and one that never completes the connection (a listener whose
// queue is full): each ends with 10060 at its time-out, the connect's naming its target as a refused connect
// does. The two wait side by side.
TEST_F(HttpFetch, AServerThatNeverAnswersTimesOutWith10060) {
    const zandrel_test::port_holder full(zandrel_test::port_holder::kind::full);
    ASSERT_NE(0, full.port());
    const std::string full_at = "127.0.0.1:" + std::to_string(full.port());
    const struct {
        const char* server_behaviour;
        std::string url;
        // The start of the error output after "errcode 10060: ".
        std::string reason;
    } cases[] = {
        {"never answers", s_origin->url("/silent/a"), ""},
        // The program's own connect time-out, 8 s.
        {"never accepts", "http://" + full_at + "/a",
         "connect " + full_at + ": connect timeout with '8' seconds\n"},
    };
    std::vector<std::future<http_driver_run::outcome>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            http_driver_run driver;
            // The end a receive time-out brings, not its length: a short one instead of the program's.
            driver.set_recv_timeout(std::chrono::seconds(2));
            return driver.run("fetch", c.url);
        }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].server_behaviour);
        const http_driver_run::outcome r = runs[i].get();
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(r.err.starts_with("errcode 10060: " + cases[i].reason)) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

TEST_F(HttpFetch, ARefusedConnectionFails) {
    http_origin gone;
    ASSERT_TRUE(gone.start());
    const std::string url = gone.url("/text/a");
    gone.stop();
    const auto r = m_driver.run("fetch", url);
    EXPECT_EQ(1, r.exit_code) << r.status;
    EXPECT_TRUE(r.err.starts_with("errcode -1")) << r.err;
}

}  // namespace
