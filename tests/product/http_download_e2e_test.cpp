// The download module end to end, through zandrel_http_driver on "nsid.mng.http" against nginx (plain and
// TLS with a CA made at test time), a small origin and openssl s_server: large bodies intact over HTTP and
// HTTPS, redirection chains, nothing left behind by a failed download, and the TLS client's verification,
// versions and chains.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ovkntp/ovktlsmaterial.h"
#include "product/http_driver_support.h"
#include "product/proxy_e2e_support.h"
#include "support/http_origin.h"
#include "support/nginx_server.h"
#include "support/test_certificate.h"
#include "support/test_certificate_chain.h"
#include "support/test_file.h"
#include "support/tls_server.h"

namespace {

using zandrel_test::http_driver_run;
using zandrel_test::http_origin;
using zandrel_test::nginx_server;
using zandrel_test::test_file;

using names = std::vector<std::string>;

// Large enough to pass the HTTP parser's default body limit (8 MiB) and many receive buffers.
constexpr std::uint64_t k_large = zandrel_test::k_sanitized ? 24u << 20 : 96u << 20;

class HttpDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_server::options o;
        o.tls = true;
        // "localhost" reaches it whichever loopback address the name resolves to first.
        o.ipv6 = true;
        s_nginx = new nginx_server(o);
        s_origin = new http_origin();
        ASSERT_TRUE(s_nginx->start());
        ASSERT_TRUE(s_origin->start());
        s_large_sha = s_nginx->write_pattern_file("large.bin", k_large, 7);
        ASSERT_FALSE(s_large_sha.empty());
        ASSERT_FALSE(s_nginx->write_file("small.txt", "a small file\n").empty());
    }
    static void TearDownTestSuite() {
        delete s_origin;
        delete s_nginx;
        s_origin = nullptr;
        s_nginx = nullptr;
    }

    // The origin's URL at path (under /goto) that answers 302 with location, byte for byte.
    static std::string redirect_to(const std::string& location, const std::string& path = "/goto") {
        std::string escaped;
        for (const char c : location) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
                escaped += c;
            } else {
                char buf[4];
                std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned char>(c));
                escaped += buf;
            }
        }
        return s_origin->url(path + "?" + escaped);
    }

    // Downloads url and expects one file, name, holding body, named on the driver's output.
    static void expect_only_file(const std::string& url, const std::string& name, const std::string& body,
                                 const std::string& ca_file = "") {
        http_driver_run driver;
        const auto r = driver.run("download", url, ca_file);
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("downloads/" + name + "\n", r.out);
        EXPECT_EQ(body, test_file::read(driver.downloads() + "/" + name));
        EXPECT_EQ(names{name}, driver.downloaded_names());
    }

    static nginx_server* s_nginx;
    static http_origin* s_origin;
    static std::string s_large_sha;
    http_driver_run m_driver;
};

nginx_server* HttpDownload::s_nginx = nullptr;
http_origin* HttpDownload::s_origin = nullptr;
std::string HttpDownload::s_large_sha;

TEST_F(HttpDownload, LargeBodyArrivesIntactOverHttpAndHttps) {
    const std::string urls[] = {s_nginx->url("/large.bin"), s_nginx->tls_url("/large.bin")};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        http_driver_run driver;
        const auto r = driver.run("download", url, s_nginx->ca_file());
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("downloads/large.bin\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(s_large_sha, test_file::sha256_file(driver.downloads() + "/large.bin"));
        EXPECT_EQ(names{"large.bin"}, driver.downloaded_names());
    }
}

// The file is named after the URL that finally answered 200, and only that body is kept.
TEST_F(HttpDownload, FollowsRedirectionChains) {
    const struct {
        const char* what;
        std::string url;
        const char* name;
        std::string body;
    } cases[] = {
        {"relative Locations", s_origin->url("/redirect/3/rel.txt"), "rel.txt", "final rel.txt\n"},
        {"a Location on another port", redirect_to(s_nginx->url("/small.txt")), "small.txt",
         "a small file\n"},
        {"a Location over https", redirect_to(s_nginx->tls_url("/small.txt", "localhost")), "small.txt",
         "a small file\n"},
        {"ten redirections", s_origin->url("/redirect/10/ten.txt"), "ten.txt", "final ten.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_only_file(c.url, c.name, c.body, s_nginx->ca_file());
    }
}

// A Location is resolved by RFC 3986: dot segments removed, a ".." above the root dropped, and
// percent-encoded octets sent as they came (a "%2F" inside a segment names another resource than a "/").
// The origin's /path/ route answers with the target it received.
TEST_F(HttpDownload, ResolvesLocationsAsRfc3986Does) {
    const std::string authority = "//127.0.0.1:" + std::to_string(s_origin->port());
    const struct {
        std::string location;
        const char* target;
        const char* name;
    } cases[] = {
        {"../../../../path/final.bin", "/path/final.bin", "final.bin"},
        {"../../../path/x/./y/../z.bin", "/path/x/z.bin", "z.bin"},
        {"/path/a%2Fb/file.bin", "/path/a%2Fb/file.bin", "file.bin"},
        {"../../../path/q/a%2Fb?x=%2F%3F", "/path/q/a%2Fb?x=%2F%3F", "a%2Fb"},
        {authority + "/path/../path/./n.bin", "/path/n.bin", "n.bin"},
        {"http:" + authority + "/../../path/h.bin", "/path/h.bin", "h.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        expect_only_file(redirect_to(c.location, "/goto/a/b/deep"), c.name, std::string(c.target) + "\n");
    }
}

// A Location with bytes the URL syntax does not allow (raw UTF-8, a space, a control, "{", a "%" that
// begins no escape) is followed as browsers follow it: those bytes percent-encoded, the escapes already
// there kept. The origin's /path/ route answers with the target it received.
TEST_F(HttpDownload, FollowsLocationsWithBytesOutsideTheUrlSyntax) {
    const struct {
        const char* location;
        const char* target;
        const char* name;
    } cases[] = {
        {"/path/ok/\xC3\xA9t\xC3\xA9", "/path/ok/%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
        {"/path/a b", "/path/a%20b", "a%20b"},
        {"/path/%C3%A9t%C3%A9 %zz\t100%", "/path/%C3%A9t%C3%A9%20%25zz%09100%25",
         "%C3%A9t%C3%A9%20%25zz%09100%25"},
        {"../../../path/q{1}?x=a b|\xC3\xA9", "/path/q%7B1%7D?x=a%20b%7C%C3%A9", "q%7B1%7D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        expect_only_file(redirect_to(c.location, "/goto/a/b/deep"), c.name, std::string(c.target) + "\n");
    }
}

// The request asks for no transfer coding: a body still coded is refused with the coding named, and
// nothing of it is left in downloads/; a chunked body is saved as it was sent.
TEST_F(HttpDownload, RefusesTransferCodingsOtherThanChunked) {
    const struct {
        const char* codings;
        const char* error;
    } cases[] = {
        {"gzip,chunked", "errcode -1: transfer coding 'gzip' is not supported\n"},
        {"gzip", "errcode -1: transfer coding 'gzip' is not supported\n"},
        {"chunked,gzip", "errcode -1: transfer coding 'gzip' is not supported\n"},
        {"deflate,gzip,chunked", "errcode -1: transfer coding 'deflate' is not supported\n"},
        {"chunked,chunked", "errcode -1: transfer coding 'chunked' applied more than once\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        http_driver_run driver;
        ASSERT_TRUE(test_file::write(driver.downloads() + "/keep.txt", "precious\n"));
        const auto r =
            driver.run("download", s_origin->url(std::string("/coded/") + c.codings + "/keep.txt"));
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.error, r.err);
        EXPECT_EQ(names{"keep.txt"}, driver.downloaded_names());
        EXPECT_EQ("precious\n", test_file::read(driver.downloads() + "/keep.txt"));
    }
    const struct {
        const char* path;
        std::string body;
    } chunked[] = {
        {"/coded/chunked/plain.txt", "hello, zandrel\n"},
        {"/lines/3000/plain.txt", http_origin::lines(3000)},
    };
    for (const auto& c : chunked) {
        SCOPED_TRACE(c.path);
        http_driver_run driver;
        const auto r = driver.run("download", s_origin->url(c.path));
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ(c.body, test_file::read(driver.downloads() + "/plain.txt"));
        EXPECT_EQ(names{"plain.txt"}, driver.downloaded_names());
    }
}

// Every redirection status is followed the same way: the download's request is a GET whatever the status.
TEST_F(HttpDownload, FollowsEveryRedirectionStatus) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        http_driver_run driver;
        const auto r =
            driver.run("download", s_origin->url("/moved/" + std::to_string(status) + "/moved.txt"));
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("downloads/moved.txt\n", r.out);
        EXPECT_EQ("hello, zandrel\n", test_file::read(driver.downloads() + "/moved.txt"));
        EXPECT_EQ(names{"moved.txt"}, driver.downloaded_names());
    }
}

// Interim answers only announce the final one: the file holds the final answer's body.
TEST_F(HttpDownload, SkipsInterimAnswers) {
    for (const char* codes : {"100", "103", "100,103,102"}) {
        for (const char* route : {"/interim/", "/interim-joined/"}) {
            SCOPED_TRACE(std::string(route) + codes);
            http_driver_run driver;
            const auto r = driver.run("download", s_origin->url(std::string(route) + codes + "/hinted.txt"));
            ASSERT_EQ(0, r.exit_code) << r.status;
            EXPECT_EQ("downloads/hinted.txt\n", r.out);
            EXPECT_EQ("hello, zandrel\n", test_file::read(driver.downloads() + "/hinted.txt"));
            EXPECT_EQ(names{"hinted.txt"}, driver.downloaded_names());
        }
    }
}

// A failed, cut or non-200 download leaves no file behind, and a file of the same name keeps its content.
TEST_F(HttpDownload, AFailedDownloadLeavesNothingBehind) {
    const struct {
        const char* what;
        std::string url;
        const char* error;
    } cases[] = {
        {"a 404", s_origin->url("/status/404/keep.txt"),
         "errcode -1: http response failed with return code '404'\n"},
        // Statuses the HTTP library has no name for are reported as received.
        {"a 418", s_origin->url("/status/418/keep.txt"),
         "errcode -1: http response failed with return code '418'\n"},
        {"a 299", s_origin->url("/status/299/keep.txt"),
         "errcode -1: http response failed with return code '299'\n"},
        {"a cut body", s_origin->url("/cut/keep.txt"), "errcode -1"},
        {"an eleventh redirection", s_origin->url("/redirect/11/keep.txt"),
         "errcode -1: more than 10 redirections\n"},
        {"no file name", s_origin->url("/text/"), "errcode -1: no file name in '"},
        {"a name of '..'", s_origin->url("/text/.."), "errcode -1: no file name in '"},
        {"a redirection without Location", s_origin->url("/goto?"),
         "errcode -1: a redirection without Location\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http_driver_run driver;
        ASSERT_TRUE(test_file::write(driver.downloads() + "/keep.txt", "precious\n"));
        const auto r = driver.run("download", c.url);
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
        EXPECT_EQ(names{"keep.txt"}, driver.downloaded_names());
        EXPECT_EQ("precious\n", test_file::read(driver.downloads() + "/keep.txt"));
    }
}

// A 200 whose body could not be kept under its name fails at its head: the origin's /held/ route sends the
// head and a little of a 300 MiB body, then nothing more until the client closes, so a client that waited
// for the body would only time out. A long name or URL is shortened in the reason, which never shows the
// query.
TEST_F(HttpDownload, ABodyThatCannotBeKeptFailsAtItsHead) {
    const std::string long_dir = "/held/" + std::string(3000, 'd') + "/";
    const std::string long_name(300, 'n');
    const struct {
        const char* what;
        std::string url;
        std::string error;
    } cases[] = {
        {"no file name", s_origin->url("/held/"), "no file name in '" + s_origin->url("/held/") + "'"},
        {"no file name in a long URL with a query", s_origin->url(long_dir + "?token=secret"),
         "no file name in '" + s_origin->url(long_dir).substr(0, 100) + "…'"},
        {"no file name after a redirection", redirect_to("/held/"),
         "no file name in '" + s_origin->url("/held/") + "'"},
        {"a name too long for the file system", s_origin->url("/held/" + long_name),
         "cannot write 'downloads/" + long_name.substr(0, 100) + "…': File name too long"},
        {"a directory of that name", s_origin->url("/held/sub"),
         "cannot write 'downloads/sub': Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http_driver_run driver;
        driver.set_recv_timeout(std::chrono::seconds(10));
        ASSERT_EQ(0, ::mkdir((driver.downloads() + "/sub").c_str(), 0700));
        const auto r = driver.run("download", c.url);
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ("", r.out);
        EXPECT_EQ("errcode -1: " + c.error + "\n", r.err);
        EXPECT_EQ(names{"sub"}, driver.downloaded_names());
    }
}

TEST_F(HttpDownload, ReplacesAnExistingFileOnlyWithACompleteBody) {
    ASSERT_TRUE(
        test_file::write(m_driver.downloads() + "/small.txt", "an older, longer version of the file\n"));
    const auto r = m_driver.run("download", s_nginx->url("/small.txt"));
    ASSERT_EQ(0, r.exit_code) << r.status;
    EXPECT_EQ("a small file\n", test_file::read(m_driver.downloads() + "/small.txt"));
    EXPECT_EQ(names{"small.txt"}, m_driver.downloaded_names());
}

TEST_F(HttpDownload, WithoutADownloadsFolderFailsClearly) {
    ASSERT_EQ(0, ::rmdir(m_driver.downloads().c_str()));
    const auto r = m_driver.run("download", s_nginx->url("/small.txt"));
    EXPECT_EQ(1, r.exit_code) << r.status;
    EXPECT_EQ("errcode -1: cannot create a file in downloads/: No such file or directory\n", r.err);
}

// The client verifies the server's chain and name; the failure says why, in OpenSSL's words.
TEST_F(HttpDownload, UnverifiedServersAreRefused) {
    // A certificate for another name, trusted as its own CA.
    zandrel_test::temp_dir cert_dir("zandrel-test-cert");
    zandrel_test::test_certificate other_cert;
    ASSERT_TRUE(other_cert.generate(cert_dir.path(), "other.invalid", "DNS:other.invalid"));
    http_origin::options o;
    o.cert_file = other_cert.cert_file();
    o.key_file = other_cert.key_file();
    o.ipv6 = true;
    http_origin other(o);
    ASSERT_TRUE(other.start());

    const struct {
        const char* what;
        std::string url;
        std::string ca_file;
        const char* reason;
    } cases[] = {
        {"a CA nobody trusts", s_nginx->tls_url("/small.txt"), "", "self-signed certificate"},
        {"a wrong host name", other.url("/text/a.txt", "localhost"), other_cert.cert_file(),
         "hostname mismatch"},
        {"a wrong address", other.url("/text/a.txt", "127.0.0.1"), other_cert.cert_file(),
         "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http_driver_run driver;
        const auto r = driver.run("download", c.url, c.ca_file);
        EXPECT_EQ(1, r.exit_code) << r.status;
        EXPECT_EQ(std::string("errcode -1: certificate verify failed: ") + c.reason + "\n", r.err);
        EXPECT_EQ(names{}, driver.downloaded_names());
    }
}

// Any chain that leads to a trusted root is accepted, and a server that speaks TLS 1.3 only is reached, as
// curl reaches them.
TEST_F(HttpDownload, ReachesTls13OnlyServersThroughChainsOfTwoIntermediates) {
    zandrel_test::temp_dir dir("zandrel-test-chain");
    zandrel_test::test_certificate_chain chain;
    ASSERT_TRUE(chain.generate(dir.path(), 2));
    zandrel_test::temp_dir served("zandrel-test-served");
    ASSERT_TRUE(test_file::write(served.file("chained.txt"), "over a long chain\n"));
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        zandrel_test::tls_server::options o;
        o.cert = chain.leaf_file();
        o.key = chain.key_file();
        o.chain = chain.intermediates_file();
        o.version = version;
        o.www_dir = served.path();
        zandrel_test::tls_server server(o);
        ASSERT_TRUE(server.start());
        http_driver_run driver;
        const auto r =
            driver.run("download", "https://127.0.0.1:" + std::to_string(server.port()) + "/chained.txt",
                       chain.root_file());
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("over a long chain\n", test_file::read(driver.downloads() + "/chained.txt"));
    }
}

// The program trusts its own CA besides the system's store: a server with the program's "default"
// certificate is accepted without any CA file.
TEST_F(HttpDownload, TrustsTheProgramsOwnCa) {
    ovkcppnet::ovktlsmaterial material;
    const std::string tls_dir = http_driver_run::config_home() + "/zandrel/tls";
    std::filesystem::create_directories(http_driver_run::config_home() + "/zandrel");
    ASSERT_EQ(0, material.load_or_create(tls_dir));
    http_origin::options o;
    o.cert_file = tls_dir + "/server.crt";
    o.key_file = tls_dir + "/server.key";
    o.ipv6 = true;
    http_origin own(o);
    ASSERT_TRUE(own.start());
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        http_driver_run driver;
        const auto r = driver.run("download", own.url("/text/own.txt", host));
        ASSERT_EQ(0, r.exit_code) << r.status;
        EXPECT_EQ("hello, zandrel\n", test_file::read(driver.downloads() + "/own.txt"));
    }
}

}  // namespace
