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
        // An empty port is the scheme's default.
        {"http://h:/x", false, "h", 80, "/x", "h", "x"},
        {"https://h:/x", true, "h", 443, "/x", "h", "x"},
        // Percent-encoded octets are sent as written: "%2F" is no segment boundary.
        {"http://h/pct/a%2Fb/f%20g.bin?x=%2F", false, "h", 80, "/pct/a%2Fb/f%20g.bin?x=%2F", "h",
         "f%20g.bin"},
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
                             "http://h:65536/", "http://h:99999/", "http://h/a b", "http://h%2Fx/", ""}) {
        SCOPED_TRACE(text);
        http_url url;
        std::string error;
        EXPECT_EQ(-1, url.parse(text, error));
        EXPECT_FALSE(error.empty());
    }
}

// What a URL may show of itself in a log line or an error text: scheme, host, port and path.
TEST(HttpUrl, ErrorTextsAndLogTextCarryNoUserInfoOrQuery) {
    const struct {
        const char* text;
        const char* error;  // empty: the URL is usable
        const char* shown;  // the log text, or what the error quotes
    } cases[] = {
        {"http://user:secret@h:81/a/b.bin?token=secret#secret", "", "http://h:81/a/b.bin"},
        {"https://user%40x:s%65cret@h/", "", "https://h/"},
        {"ftp://user:secret@h/f?secret", "is not an http or https URL", "ftp://h/f"},
        {"http://user:secret@h:0/f?secret", "names an invalid port", "http://h:0/f"},
        {"http://user:secret@/f?secret", "names no usable host", "http:///f"},
        {"http://user:se cret@h/f?secret", "is not a URL", "http://h/f"},
        // A backslash ends the authority for some user agents and not for others: which host is meant?
        {"http://good.example\\user:secret@evil.example/f?secret", "'\\' in the authority of",
         "http://evil.example/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http_url url;
        std::string error;
        if (*c.error == '\0') {
            ASSERT_EQ(0, url.parse(c.text, error)) << error;
            EXPECT_EQ(c.shown, url.log_text());
            continue;
        }
        ASSERT_EQ(-1, url.parse(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("'") + c.shown + "'"), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
    http_url base;
    std::string error;
    ASSERT_EQ(0, base.parse("http://h/d/x", error));
    http_url next;
    ASSERT_EQ(-1, base.resolve("http://u\\ser:secret@evil.example/?secret", next, error));
    EXPECT_EQ("invalid Location: '\\' in the authority of 'http://evil.example/'", error);
}

// The reference resolution examples of RFC 3986 5.4, normal and abnormal, with base http://a/b/c/d;p?q;
// the fragment is never part of a request.
TEST(HttpUrl, ResolvesReferencesAsRfc3986Does) {
    http_url base;
    std::string error;
    ASSERT_EQ(0, base.parse("http://a/b/c/d;p?q", error));
    const struct {
        const char* reference;
        const char* text;
    } cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
        {"http://a/b/../g/./h", "http://a/g/h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        http_url next;
        ASSERT_EQ(0, base.resolve(c.reference, next, error)) << error;
        EXPECT_EQ(c.text, next.text());
    }
}

// Surplus ".." segments are dropped rather than sent, and percent-encoded octets go out as they came: a
// "%2F" inside a segment names another resource than a "/".
TEST(HttpUrl, ResolvedTargetsKeepPercentEncodingAndNeverClimbAboveTheRoot) {
    const struct {
        const char* base;
        const char* location;
        const char* target;
        const char* file_name;
    } cases[] = {
        {"http://h/a/b/deep", "../../../final.bin", "/final.bin", "final.bin"},
        {"http://h/a/b/deep", "../../../../../x/../final.bin", "/final.bin", "final.bin"},
        {"http://h/a/b/deep", "/pct/a%2Fb/file.bin", "/pct/a%2Fb/file.bin", "file.bin"},
        {"http://h/a/b/deep", "c%2F..%2Fd/e%2Ff", "/a/b/c%2F..%2Fd/e%2Ff", "e%2Ff"},
        {"http://h/a%2Fb/deep", "next?q=%2F%3F", "/a%2Fb/next?q=%2F%3F", "next"},
        {"http://h/a%2Fb/deep", "..", "/", ""},
        {"http://u:pw@h:8/a/", "b%20c", "/a/b%20c", "b%20c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.location);
        http_url base;
        http_url next;
        std::string error;
        ASSERT_EQ(0, base.parse(c.base, error)) << error;
        ASSERT_EQ(0, base.resolve(c.location, next, error)) << error;
        EXPECT_EQ(c.target, next.target());
        EXPECT_EQ(c.file_name, next.file_name());
        EXPECT_EQ(base.host(), next.host());
        EXPECT_EQ(base.port(), next.port());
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
        {"../y.bin", "http://h:81/y.bin"},
        {"y.bin?z#f", "http://h:81/dir/y.bin?z"},
        {"/abs", "http://h:81/abs"},
        {"//other:82/p", "http://other:82/p"},
        {"https://s/t", "https://s/t"},
        {"?only", "http://h:81/dir/x?only"},
        // Bytes the URL syntax does not allow where they stand are percent-encoded, as browsers do.
        {"/a b", "http://h:81/a%20b"},
        {"//[::1]:82/[x]#f#g", "http://[::1]:82/%5Bx%5D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        http_url next;
        ASSERT_EQ(0, base.resolve(c.location, next, error)) << error;
        EXPECT_EQ(c.text, next.text());
    }
    http_url next;
    EXPECT_EQ(-1, base.resolve("ftp://h/f", next, error));
    // A "\" is a "/" to some user agents and a byte to others: refused, not guessed.
    EXPECT_EQ(-1, base.resolve("/a\\b", next, error));
    EXPECT_EQ("invalid Location: '/a\\b' is not a URL reference", error);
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
