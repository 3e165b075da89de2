// Failures of the HTTP client below its modules, end to end through zandrel_http_driver against small
// origins: each says why, in the words of the layer that failed, on the driver's error output and in the
// debug log; and the bounds on what a server sends, the same however its bytes arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "product/http_driver_support.h"
#include "support/http_origin.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/test_file.h"

namespace {

using zandrel_test::http_driver_run;
using zandrel_test::http_origin;
using zandrel_test::test_file;
using names = std::vector<std::string>;

class HttpErrorReasons : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_cert_dir = std::make_unique<zandrel_test::temp_dir>("zandrel-test-cert");
        s_cert = std::make_unique<zandrel_test::test_certificate>();
        ASSERT_TRUE(s_cert->generate(s_cert_dir->path()));
        http_origin::options o;
        o.cert_file = s_cert->cert_file();
        o.key_file = s_cert->key_file();
        s_tls_origin = std::make_unique<http_origin>(o);
        s_origin = std::make_unique<http_origin>();
        ASSERT_TRUE(s_origin->start());
        ASSERT_TRUE(s_tls_origin->start());
    }
    static void TearDownTestSuite() {
        s_origin.reset();
        s_tls_origin.reset();
        s_cert.reset();
        s_cert_dir.reset();
    }

    static inline std::unique_ptr<zandrel_test::temp_dir> s_cert_dir;
    static inline std::unique_ptr<zandrel_test::test_certificate> s_cert;
    static inline std::unique_ptr<http_origin> s_origin;
    static inline std::unique_ptr<http_origin> s_tls_origin;
};

TEST_F(HttpErrorReasons, EachFailureSaysWhy) {
    const std::uint16_t gone = zandrel_test::loopback::free_port();
    ASSERT_NE(gone, 0);
    const std::string gone_at = "127.0.0.1:" + std::to_string(gone);
    const std::string tls_port = std::to_string(s_tls_origin->port());
    const std::string long_url = s_origin->url("/text/" + std::string(70000, 'a'));
    const struct {
        const char* server_behaviour;
        const char* command;
        std::string url;
        // The reason holds one of these.
        std::vector<std::string> words;
    } cases[] = {
        {"refuses the connection",
         "fetch",
         "http://" + gone_at + "/text/a",
         {"connect " + gone_at + ": Connection refused"}},
        {"closes without answering", "fetch", s_origin->url("/close/a"), {"end of stream"}},
        {"closes inside the body", "fetch", s_origin->url("/cut/a"), {"partial message"}},
        {"closes inside the body of a download",
         "download",
         s_origin->url("/cut/cut.bin"),
         {"partial message"}},
        {"sends a bad chunk size", "fetch", s_origin->url("/badchunk/a"), {"bad chunk"}},
        {"sends a head over 8 KiB", "fetch", s_origin->url("/bighead/a"), {"header limit exceeded"}},
        {"ends TLS without close_notify",
         "download",
         s_tls_origin->url("/untilclose/t.txt"),
         {"stream truncated"}},
        // The TLS server gives up on the plain request: it closes or resets the connection.
        {"speaks TLS to plain http://",
         "fetch",
         "http://127.0.0.1:" + tls_port + "/text/a",
         {"end of stream", "Connection reset by peer"}},
        {"sends a body larger than the buffer",
         "fetch",
         s_origin->url("/bytes/70000/a"),
         {"body exceeds 65535 bytes"}},
        // The caller's own request does not fit the send buffer: nothing reaches the server.
        {"is asked for a target over 64 KiB", "fetch", long_url, {"request head exceeds 65535 bytes"}},
        {"is asked for a download over 64 KiB", "download", long_url, {"request head exceeds 65535 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_behaviour);
        http_driver_run driver;
        const auto r = driver.run(c.command, c.url, s_cert->cert_file());
        EXPECT_EQ(1, r.exit_code) << r.status;
        ASSERT_TRUE(r.err.starts_with("errcode -1: ") && r.err.ends_with("\n")) << r.err;
        const std::string reason = r.err.substr(12, r.err.size() - 13);
        bool named = false;
        for (const std::string& w : c.words) named = named || reason.find(w) != std::string::npos;
        EXPECT_TRUE(named) << r.err;
        EXPECT_NE(driver.log().find(reason), std::string::npos)
            << "the log does not carry '" << reason << "'";
    }
}

// A trailer over the head's limit (8192 bytes) fails a fetch and a download at once with the reason, however
// it is too large (one field that Beast's fields cannot hold, by its value or by its name; small fields
// without end) and whatever the server does next (closes, resets, keeps the connection open), over http and
// https (a download). Nothing is handed over, the download leaves no file behind, and a file of the same name
// keeps its content. A trailer within the limit is taken.
TEST_F(HttpErrorReasons, ATrailerOverTheHeadsLimitFailsAtOnce) {
    const struct {
        std::string url;
        bool reset;
    } rows[] = {
        {s_origin->url("/trailer/value-65534/close/keep.txt"), false},
        {s_origin->url("/trailer/value-65534/reset/keep.txt"), true},
        {s_origin->url("/trailer/value-65534/stay/keep.txt"), false},
        {s_origin->url("/trailer/name-65534/close/keep.txt"), false},
        {s_origin->url("/trailer/name-65534/reset/keep.txt"), true},
        {s_origin->url("/trailer/name-65534/stay/keep.txt"), false},
        {s_origin->url("/trailer/open-4000000/close/keep.txt"), false},
        {s_origin->url("/trailer/open-4000000/reset/keep.txt"), true},
        {s_origin->url("/trailer/open-4000000/stay/keep.txt"), false},
        {s_tls_origin->url("/trailer/value-65534/stay/keep.txt"), false},
        {s_tls_origin->url("/trailer/open-4000000/close/keep.txt"), false},
    };
    for (const auto& row : rows) {
        for (const std::string command : {"fetch", "download"}) {
            // fetch takes http:// URLs only.
            if (command == "fetch" && row.url.starts_with("https:")) continue;
            SCOPED_TRACE(command + " " + row.url);
            http_driver_run driver;
            // A run that hangs fails here rather than at the suite's limit.
            driver.set_run_limit(std::chrono::seconds(60));
            ASSERT_TRUE(test_file::write(driver.downloads() + "/keep.txt", "precious\n"));
            const auto r = driver.run(command, row.url, s_cert->cert_file());
            EXPECT_EQ(1, r.exit_code) << r.status;
            EXPECT_EQ("", r.out);
            // A reset may overtake the trailer's last bytes.
            if (!row.reset || r.err != "errcode -1: Connection reset by peer\n") {
                EXPECT_EQ("errcode -1: trailer too large\n", r.err);
            }
            // The debug log has the reason too.
            if (r.err.starts_with("errcode -1: ")) {
                EXPECT_NE(driver.log().find(r.err.substr(12, r.err.size() - 13)), std::string::npos);
            }
            EXPECT_EQ(names{"keep.txt"}, driver.downloaded_names());
            EXPECT_EQ("precious\n", test_file::read(driver.downloads() + "/keep.txt"));
        }
    }
    for (const char* command : {"fetch", "download"}) {
        SCOPED_TRACE(std::string(command) + " within the limit");
        http_driver_run driver;
        const auto r = driver.run(command, s_origin->url("/trailer/many-8000/stay/within.txt"));
        ASSERT_EQ(0, r.exit_code) << r.status;
        const std::string body =
            std::string(command) == "fetch" ? r.out : test_file::read(driver.downloads() + "/within.txt");
        EXPECT_EQ("hello, zandrel\n", body);
    }
}

// The download's file lies on a file system of 64 KiB (a tmpfs of a mount namespace of the driver's own).
TEST_F(HttpErrorReasons, AFullDiskNamesTheFileAndTheReason) {
    const std::vector<std::string> small_downloads = {
        "/usr/bin/unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=64k tmpfs downloads || exit 77; exec \"$0\" \"$@\""};
    http_driver_run driver;
    const auto r = driver.run("download", s_origin->url("/bytes/300000/full.bin"), "", small_downloads);
    if (r.exit_code == 77 || r.err.starts_with("unshare")) {
        GTEST_SKIP() << "no mount namespace with a small tmpfs here: " << r.err;
    }
    EXPECT_EQ(1, r.exit_code) << r.status;
    EXPECT_TRUE(r.err.starts_with("errcode -1: write downloads/.zandrel-") &&
                r.err.ends_with(".part: No space left on device\n"))
        << r.err;
    EXPECT_NE(driver.log().find("No space left on device"), std::string::npos);
}

// A URL's user-info and query reach neither the error text nor the debug log (which the feedback dialog
// mails), in any form: the log is read back through the descrambler. Each failure still names the URL by
// its scheme, host, port and path.
TEST_F(HttpErrorReasons, NoUserInfoOrQueryInErrorsOrLog) {
    // The marks stand in the password and the query, percent-encoded or not.
    const std::string secret = "user:s3cr%21Zq9@";
    const std::string query = "?tok=Qx7%2F";
    const std::string at = "127.0.0.1:" + std::to_string(s_origin->port());
    const std::string with_secrets = "http://" + secret + at;
    const struct {
        const char* what;
        std::string url;
        // In the error text, and in the log (empty: the run fails before it logs).
        std::string error;
        std::string logged;
    } cases[] = {
        {"a URL without a file name", with_secrets + "/text/" + query,
         "no file name in 'http://" + at + "/text/'", "no file name in 'http://" + at + "/text/'"},
        {"redirections that never end", with_secrets + "/loop/loop.bin" + query, "more than 10 redirections",
         "more than 10 redirections at 'http://" + at + "/loop/loop.bin'"},
        {"redirections to a URL without a file name", with_secrets + "/redirect/2/" + query,
         "no file name in 'http://" + at + "/redirect/0/'",
         "no file name in 'http://" + at + "/redirect/0/'"},
        {"a Location with a backslash in its authority",
         s_origin->url("/goto?http%3A%2F%2Fuser%3As3cr%2521Zq9%5C%40evil.example%2F%3Ftok%3DQx7"),
         "'\\' in the authority of 'http://evil.example/'",
         "'\\' in the authority of 'http://evil.example/'"},
        {"a URL of another scheme", "ftp://" + secret + at + "/f" + query, "'ftp://" + at + "/f'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http_driver_run driver;
        const auto r = driver.run("download", c.url);
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        const std::string log = driver.log();
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        for (const char* mark : {"Zq9", "Qx7"}) {
            EXPECT_EQ(r.err.find(mark), std::string::npos) << r.err;
            EXPECT_EQ(log.find(mark), std::string::npos) << log;
        }
    }
}

}  // namespace

// The head (its empty line included), each chunk-size line (its extensions and line end included) and the
// trailer's field lines are each held to 8192 bytes, as the README says, for a fetch and a download alike and
// however the bytes arrive: the same answer, in one piece or trickled (8000 bytes at a time, the end byte by
// byte), is taken at the limit and refused with its reason one byte past it.
TEST_F(HttpErrorReasons, EachBoundHoldsAsStatedHoweverTheBytesArrive) {
    const struct {
        const char* shape;
        const char* reason;
    } pieces[] = {
        {"head", "header limit exceeded"},        {"sizeline", "chunk-size line too large"},
        {"extline", "chunk-size line too large"}, {"lastline", "chunk-size line too large"},
        {"trailer", "trailer too large"},
    };
    constexpr int limit = 8192;
    for (const auto& piece : pieces) {
        for (const int size : {limit, limit + 1}) {
            for (const char* delivery : {"whole", "trickle"}) {
                for (const std::string command : {"fetch", "download"}) {
                    const std::string path =
                        "/bound/" + std::string(piece.shape) + "-" + std::to_string(size) + "/" + delivery;
                    SCOPED_TRACE(command + " " + path);
                    http_driver_run driver;
                    driver.set_run_limit(std::chrono::seconds(60));
                    const auto r = driver.run(command, s_origin->url(path + "/bound.txt"));
                    if (size > limit) {
                        EXPECT_EQ(1, r.exit_code) << r.status;
                        EXPECT_EQ("errcode -1: " + std::string(piece.reason) + "\n", r.err);
                        EXPECT_EQ(names{}, driver.downloaded_names());
                        continue;
                    }
                    EXPECT_EQ(0, r.exit_code) << r.status;
                    const std::string body =
                        command == "fetch" ? r.out : test_file::read(driver.downloads() + "/bound.txt");
                    EXPECT_EQ("hello, zandrel\n", body);
                }
            }
        }
    }
}
