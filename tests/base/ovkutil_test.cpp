// Address helpers: dotted IPv4 text and the host, port and path parts of URLs.
#include "ovkutil/ovkutil.h"

#include <arpa/inet.h>

#include <string>

#include "ovkutil_test_support.h"

using ovkcppbase::ovkutil;

namespace {

constexpr std::string_view k_url_host = "ovkcppbase::ovkutil::url_host";
constexpr std::string_view k_url_port = "ovkcppbase::ovkutil::url_port";
constexpr std::string_view k_url_path = "ovkcppbase::ovkutil::url_path";

class Ovkutil : public ovktest::LogCapture {};

}  // namespace

TEST_F(Ovkutil, IpaddrConvertWritesNetworkOrder) {
    struct Case {
        const char* dotted;
    } cases[] = {{"127.0.0.1"}, {"0.0.0.0"}, {"255.255.255.255"}, {"192.168.1.10"}, {"10.0.0.254"}};
    for (const Case& c : cases) {
        std::uint32_t addr = 0;
        ASSERT_EQ(::inet_pton(AF_INET, c.dotted, &addr), 1);
        std::string out = "earlier";
        ASSERT_EQ(ovkutil::ipaddr_convert(addr, out), 0) << c.dotted;
        EXPECT_EQ(out, c.dotted);
    }
    // The first octet is the lowest-addressed byte of the number.
    std::string out;
    ASSERT_EQ(ovkutil::ipaddr_convert(0x0100007Fu, out), 0);
    EXPECT_EQ(out, "127.0.0.1");
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ovkutil, UrlPartsOfGoodUrls) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string path;
    } cases[] = {
        {"http://h:8080/x", "h:8080", 8080, "/x"},
        {"http://h/a/b?x=1", "h", 80, "/a/b?x=1"},
        {"https://h/", "h", 443, "/"},
        {"https://h:8443/p#frag", "h:8443", 8443, "/p#frag"},
        // Only the scheme of the URL itself chooses the default port.
        {"http://h/search?u=https://x/", "h", 80, "/search?u=https://x/"},
        {"https://h/search?u=http://x/", "h", 443, "/search?u=http://x/"},
        {"ftp://files.example.com/pub/f.txt", "files.example.com", 80, "/pub/f.txt"},
        {"http://www.example.com/download/zandrel/zandrel.update.txt", "www.example.com", 80,
         "/download/zandrel/zandrel.update.txt"},
        {"http://user@h:81/p", "user@h:81", 81, "/p"},
        {"http://h:/p", "h:", 0, "/p"},
        {"http://h:99999/p", "h:99999", 34463, "/p"},
        {"http://h:port/p", "h:port", 0, "/p"},
        {"http:///p", "", 80, "/p"},
    };
    for (const Case& c : cases) {
        std::string host = "earlier";
        std::uint16_t port = 1;
        std::string path = "earlier";
        ASSERT_EQ(ovkutil::url_host(c.url, host), 0) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        ASSERT_EQ(ovkutil::url_port(c.url, port), 0) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        ASSERT_EQ(ovkutil::url_path(c.url, path), 0) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ovkutil, UrlPartsOfBadUrlsFailAndKeepOutputs) {
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {"http://h", "strstr '/' in 'http://h' return NULL"},
        {"https://h:8443", "strstr '/' in 'https://h:8443' return NULL"},
        {"h/x", "strstr '://' in 'h/x' return NULL"},
        {"", "strstr '://' in '' return NULL"},
        {"http:/h/x", "strstr '://' in 'http:/h/x' return NULL"},
    };
    for (const Case& c : cases) {
        std::string host = "earlier";
        EXPECT_EQ(ovkutil::url_host(c.url, host), -1) << c.url;
        EXPECT_EQ(host, "earlier");
        EXPECT_TRUE(logged(k_url_host, {c.message})) << c.url;
        clear_queue();

        std::uint16_t port = 1234;
        EXPECT_EQ(ovkutil::url_port(c.url, port), -1) << c.url;
        EXPECT_EQ(port, 1234);
        const std::vector<std::string> lines = queued();
        ASSERT_EQ(lines.size(), 2u) << c.url;
        EXPECT_TRUE(has_line({lines[0]}, k_url_host, c.message)) << lines[0];
        EXPECT_TRUE(has_line({lines[1]}, k_url_port, "ovkutil::url_host failed")) << lines[1];
        clear_queue();

        std::string path = "earlier";
        EXPECT_EQ(ovkutil::url_path(c.url, path), -1) << c.url;
        EXPECT_EQ(path, "earlier");
        EXPECT_TRUE(logged(k_url_path, {c.message})) << c.url;
        clear_queue();
    }
}

TEST(OvkutilHttp, IsHttpUrlNeedsTheSchemeAndMore) {
    struct Case {
        const char* s;
        bool http;
    } cases[] = {
        {"http://h", true},   {"http://a", true},   {"http://www.example.com/", true},
        {"http://", false},   {"http:/", false},    {"", false},
        {"HTTP://h", false},  {"Http://h", false},  {"https://h/", false},
        {" http://h", false}, {"xhttp://h", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ovkutil::is_http_url(c.s), c.http) << "'" << c.s << "'";
}

// A URL as a log line or an error text carries it: the user-info, the query and the fragment never.
TEST_F(Ovkutil, UrlWithoutSecretsKeepsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:secret@h:81/a/b?token=secret#secret", "http://h:81/a/b"},
        {"https://u%40x:s%65cret@[::1]:8443/p", "https://[::1]:8443/p"},
        {"http://user:secret@h", "http://h"},
        {"http://user:secret@h?q=a@b/c", "http://h"},
        {"http://good.example\\user:secret@evil.example/f", "http://evil.example/f"},
        {"//user:secret@h/p?secret", "//h/p"},
        {"user:secret@h/p", "h/p"},
        {"../a/b@c?secret", "../a/b@c"},
        {"/a@b/c#secret", "/a@b/c"},
        {"/x?u=http://user:secret@h/", "/x"},
        {"h/x", "h/x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ovkutil::url_without_secrets(c.url), c.shown) << c.url;

    std::string host;
    EXPECT_EQ(ovkutil::url_host("http://user:secret@h", host), -1);
    EXPECT_TRUE(logged(k_url_host, {"strstr '/' in 'http://h' return NULL"}));
    clear_queue();
    std::string path;
    EXPECT_EQ(ovkutil::url_path("user:secret@h?secret", path), -1);
    EXPECT_TRUE(logged(k_url_path, {"strstr '://' in 'h' return NULL"}));
}
