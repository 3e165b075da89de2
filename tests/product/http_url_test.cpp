// URLs of the HTTP client modules taken apart and resolved, and the GET request built from them.
#include "common/util/http_url.h"

#include <gtest/gtest.h>

#include <string>

#include "common/util/http_get_request.h"

namespace {

using ovkproduct::http_get_request;
using ovkproduct::http_url;

TEST(HttpUrl, TakesAnAbsoluteUrlApart) {
    const struct {
        const char* text;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
        const char* host_field;
        const char* file_name;
    } cases[] = {
        {"http://example.com/dir/file.zip", false, "example.com", 80, "/dir/file.zip", "example.com",
         "file.zip"},
        {"https://example.com:8443/a/b.bin?x=1#part", true, "example.com", 8443, "/a/b.bin?x=1",
         "example.com:8443", "b.bin"},
        {"HTTP://h:80", false, "h", 80, "/", "h", ""},
        {"https://h:443/dir/", true, "h", 443, "/dir/", "h", ""},
        {"http://[::1]:8080/x/..", false, "::1", 8080, "/x/..", "[::1]:8080", ".."},
        {"http://user:pw@h/f", false, "h", 80, "/f", "h", "f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http_url url;
        std::string error;
        ASSERT_EQ(0, url.parse(c.text, error)) << error;
        EXPECT_EQ(c.tls, url.tls());
        EXPECT_EQ(c.host, url.host());
        EXPECT_EQ(c.port, url.port());
        EXPECT_EQ(c.target, url.target());
        EXPECT_EQ(c.host_field, url.host_field());
        EXPECT_EQ(c.file_name, url.file_name());
    }
}

TEST(HttpUrl, RefusesWhatCannotBeRequested) {
    for (const char* text : {"ftp://h/f", "/relative/path", "http:///nohost", "http://h:0/",
                             "http://h:65536/", "http://h:99999/", "http://h/a b", ""}) {
        SCOPED_TRACE(text);
        http_url url;
        std::string error;
        EXPECT_EQ(-1, url.parse(text, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(HttpUrl, ResolvesALocationAsABrowserWould) {
    http_url base;
    std::string error;
    ASSERT_EQ(0, base.parse("http://h:81/dir/x?q", error));
    const struct {
        const char* location;
        const char* text;
    } cases[] = {
        {"../y.bin", "http://h:81/y.bin"}, {"y.bin?z#f", "http://h:81/dir/y.bin?z"},
        {"/abs", "http://h:81/abs"},       {"//other:82/p", "http://other:82/p"},
        {"https://s/t", "https://s/t"},    {"?only", "http://h:81/dir/x?only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        http_url next;
        ASSERT_EQ(0, base.resolve(c.location, next, error)) << error;
        EXPECT_EQ(c.text, next.text());
    }
    http_url next;
    EXPECT_EQ(-1, base.resolve("ftp://h/f", next, error));
    EXPECT_EQ(-1, base.resolve("/a b", next, error));
}

TEST(HttpGetRequest, IsOneGetWithHostAndUserAgent) {
    EXPECT_EQ("GET /a?b HTTP/1.1\r\nHost: h:81\r\nUser-Agent: Boost.Beast/351\r\n\r\n",
              http_get_request::text("h:81", "/a?b"));
    // A line end or a blank in either part would let it add fields or a second request of its own.
    for (const char* target : {"/a\r\nX-Injected: 1", "/a b", "", "/a\x7f"}) {
        EXPECT_EQ("", http_get_request::text("h", target)) << target;
    }
    EXPECT_EQ("", http_get_request::text("h\r\nX: 1", "/"));
}

}  // namespace
