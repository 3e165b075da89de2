// Request stream reading: routing targets, split heads, limits, bodies on kept-alive connections.
#include "common/common.mr0103s/proxy_request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ovkproduct::proxy_request_reader;
using kind = proxy_request_reader::kind;

namespace {

struct event {
    kind what;
    std::string text;  // head text for heads, the bytes for body and tunnel
    std::string host;
    int port = 0;
    int status = 0;
};

// Feeds stream in pieces of at most piece bytes, merging neighbouring body or tunnel bytes.
std::vector<event> feed(proxy_request_reader& reader, const std::string& stream, std::size_t piece) {
    std::vector<event> events;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(piece, stream.size() - at);
        std::size_t off = 0;
        while (off < n) {
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at + off);
            proxy_request_reader::result r = reader.next(p, n - off);
            EXPECT_GT(r.consumed, 0u);
            if (r.consumed == 0) return events;
            const std::string bytes(reinterpret_cast<const char*>(p), r.consumed);
            off += r.consumed;
            if (r.what == kind::need_more) continue;
            if ((r.what == kind::body || r.what == kind::tunnel) && !events.empty() &&
                events.back().what == r.what) {
                events.back().text += bytes;
                continue;
            }
            event e{r.what, r.what == kind::head ? r.head : bytes, r.host, r.port, r.status};
            events.push_back(e);
            if (r.what == kind::error) return events;
        }
        at += n;
    }
    return events;
}

event route(const std::string& head) {
    proxy_request_reader reader;
    const std::vector<event> events = feed(reader, head, head.size());
    return events.empty() ? event{kind::need_more, "", "", 0, 0} : events.front();
}

}  // namespace

TEST(ProxyRequestReader, RoutesByConnectAuthorityAbsoluteTargetOrHost) {
    struct Case {
        const char* head;
        kind what;
        const char* host;
        int port;
        int status;
    } cases[] = {
        {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", kind::head, "h.example", 443, 0},
        {"CONNECT h.example:8443 HTTP/1.1\r\nHost: other:1\r\n\r\n", kind::head, "h.example", 8443, 0},
        {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", kind::head, "::1", 8443, 0},
        {"GET http://a.example:8080/x HTTP/1.1\r\nHost: b.example\r\n\r\n", kind::head, "a.example", 8080, 0},
        {"GET http://a.example/x?y=https://z HTTP/1.1\r\nHost: a.example\r\n\r\n", kind::head, "a.example",
         80, 0},
        {"GET http://u:p@a.example:82/ HTTP/1.1\r\n\r\n", kind::head, "a.example", 82, 0},
        {"GET http://[::1]:9000/ HTTP/1.1\r\n\r\n", kind::head, "::1", 9000, 0},
        {"GET /x HTTP/1.1\r\nHost: h.example:81\r\n\r\n", kind::head, "h.example", 81, 0},
        {"GET /x HTTP/1.1\r\nhost: h.example\r\n\r\n", kind::head, "h.example", 80, 0},
        {"GET /x HTTP/1.1\r\nHost: h.example:\r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\nHost: h.example:abc\r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\nHost: h.example:70000\r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\nHost: h.example:0\r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\nHost: :80\r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\nHost: \r\n\r\n", kind::error, "", 0, 400},
        {"GET /x HTTP/1.1\r\n\r\n", kind::error, "", 0, 400},
        {"GET ftp://h.example/ HTTP/1.1\r\n\r\n", kind::error, "", 0, 400},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n", kind::error, "", 0, 400},
        {"\x16\x03\x01\x02\x05\x01\x01\x01\xfc\x03\x03\r\n\r\n", kind::error, "", 0, 400},
    };
    for (const Case& c : cases) {
        const event e = route(c.head);
        EXPECT_EQ(e.what, c.what) << c.head;
        EXPECT_EQ(e.host, c.host) << c.head;
        EXPECT_EQ(e.port, c.port) << c.head;
        EXPECT_EQ(e.status, c.status) << c.head;
    }
}

// The authority of an absolute-form target: an empty port is the scheme's default (and the origin's Host
// field goes without it); a user-info is dropped, but one that leaves the host in doubt is refused, as is a
// host name that is not one.
TEST(ProxyRequestReader, AuthoritiesOfAbsoluteTargets) {
    struct Case {
        const char* target;
        const char* host;
        int port;
        const char* host_field;  // empty when answered 400
    } cases[] = {
        {"http://a.example:/x", "a.example", 80, "a.example"},
        {"http://u:p@a.example:/x", "a.example", 80, "a.example"},
        {"http://[::1]:/x", "::1", 80, "[::1]"},
        {"http://u%40x:p%5C!$&'()*+,;=@a.example:81/", "a.example", 81, "a.example:81"},
        {"http://a.example::/x", "", 0, ""},
        {"http://good.example\\@evil.example/", "", 0, ""},
        {"http://u\\x:p@evil.example/", "", 0, ""},
        {"http://u@good.example@evil.example/", "", 0, ""},
        {"http://u%4@evil.example/", "", 0, ""},
        {"http://good.example\\.evil.example/", "", 0, ""},
        {"http://a.example:/x?q@b.example", "a.example", 80, "a.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const event e =
            route(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n");
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        if (*c.host_field == '\0') {
            EXPECT_EQ(e.what, kind::error);
            EXPECT_EQ(e.status, 400);
        } else {
            ASSERT_EQ(e.what, kind::head);
            EXPECT_NE(e.text.find(std::string("\r\nHost: ") + c.host_field + "\r\n"), std::string::npos)
                << e.text;
        }
    }
    // A Host field holds a host name too.
    for (const char* host : {"good.example\\@evil.example", "h?x", "h#x", "a b"}) {
        SCOPED_TRACE(host);
        const event e = route(std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
        EXPECT_EQ(e.what, kind::error);
        EXPECT_EQ(e.status, 400);
    }
}

TEST(ProxyRequestReader, GathersAHeadSplitOverReadsAndKeepsTheBytesAfterIt) {
    const std::string head = "CONNECT h.example:443 HTTP/1.1\r\nUser-Agent: t\r\n\r\n";
    const std::string after = "\x16\x03\x01 client hello";
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, head.size() + after.size()}) {
        proxy_request_reader reader;
        const std::vector<event> events = feed(reader, head + after, piece);
        ASSERT_EQ(events.size(), 2u) << piece;
        EXPECT_EQ(events[0].what, kind::head);
        EXPECT_EQ(events[0].text, head);
        EXPECT_EQ(events[1].what, kind::tunnel);
        EXPECT_EQ(events[1].text, after);
        EXPECT_TRUE(reader.tunnelling());
    }
}

TEST(ProxyRequestReader, RefusesWhatDoesNotStartLikeARequestAtOnce) {
    const std::string tls_hello("\x16\x03\x01\x02\x00\x01", 6);
    proxy_request_reader reader;
    const std::vector<event> events = feed(reader, tls_hello, tls_hello.size());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, kind::error);
    EXPECT_EQ(events[0].status, 400);
}

TEST(ProxyRequestReader, HeadLimit) {
    const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    struct Case {
        std::size_t total;
        kind what;
        int status;
    } cases[] = {{proxy_request_reader::head_limit, kind::head, 0},
                 {proxy_request_reader::head_limit + 1, kind::error, 431},
                 {3 * proxy_request_reader::head_limit, kind::error, 431}};
    for (const Case& c : cases) {
        const std::string head = start + std::string(c.total - start.size() - end.size(), 'p') + end;
        for (std::size_t piece : {std::size_t{1000}, head.size()}) {
            proxy_request_reader reader;
            const std::vector<event> events = feed(reader, head, piece);
            ASSERT_EQ(events.size(), 1u) << c.total;
            EXPECT_EQ(events[0].what, c.what) << c.total;
            EXPECT_EQ(events[0].status, c.status) << c.total;
        }
    }
}

TEST(ProxyRequestReader, FollowsBodiesAcrossKeptAliveRequests) {
    const std::string get_a = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const std::string post_b =
        "POST http://b.example:81/p HTTP/1.1\r\nHost: b.example:81\r\nContent-Length: 11\r\n\r\n";
    const std::string body_b = "hello world";
    const std::string chunked_a = "PUT /q HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
    const std::string get_c = "\r\nGET / HTTP/1.1\r\nHost: c.example\r\n\r\n";
    const std::string stream = get_a + post_b + body_b + chunked_a + chunks + get_c;
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, stream.size()}) {
        proxy_request_reader reader;
        const std::vector<event> events = feed(reader, stream, piece);
        ASSERT_EQ(events.size(), 6u) << piece;
        EXPECT_EQ(events[0].host, "a.example");
        EXPECT_EQ(events[1].host, "b.example");
        EXPECT_EQ(events[1].port, 81);
        EXPECT_EQ(events[2].what, kind::body);
        EXPECT_EQ(events[2].text, body_b);
        EXPECT_EQ(events[3].host, "a.example");
        EXPECT_EQ(events[4].what, kind::body);
        EXPECT_EQ(events[4].text, chunks);
        EXPECT_EQ(events[5].what, kind::head);
        EXPECT_EQ(events[5].host, "c.example");
        EXPECT_EQ(events[5].text, get_c.substr(2));
    }
}

TEST(ProxyRequestReader, AnUpgradeHeadStaysHttpUntilTheOriginSwitches) {
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
    const std::string frame("\x81\x02hi", 4);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, upgrade.size() + next.size()}) {
        SCOPED_TRACE(piece);
        // Declined (any answer but 101): the next request is read and routed as usual.
        proxy_request_reader declined;
        const std::vector<event> heads = feed(declined, upgrade + next, piece);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[1].what, kind::head);
        EXPECT_EQ(heads[1].host, "b");
        EXPECT_FALSE(declined.tunnelling());

        // Switched: from the relay's start_tunnel on, every byte is opaque.
        proxy_request_reader switched;
        ASSERT_EQ(feed(switched, upgrade, piece).size(), 1u);
        switched.start_tunnel();
        const std::vector<event> opaque = feed(switched, frame + next, piece);
        ASSERT_EQ(opaque.size(), 1u);
        EXPECT_EQ(opaque[0].what, kind::tunnel);
        EXPECT_EQ(opaque[0].text, frame + next);
    }

    // Only a head with both the Upgrade field and the "upgrade" connection option asks to switch, and only
    // in HTTP/1.1.
    struct Case {
        const char* head;
        bool upgrade;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        proxy_request_reader reader;
        const proxy_request_reader::result r =
            reader.next(reinterpret_cast<const unsigned char*>(c.head), std::string(c.head).size());
        EXPECT_EQ(r.what, kind::head) << c.head;
        EXPECT_EQ(r.upgrade, c.upgrade) << c.head;
    }
}

TEST(ProxyRequestReader, OnlyIdempotentRequestsWithoutABodyMayBeAskedAgain) {
    // A request asked again on another connection must not do twice what it did once, nor need its body
    // kept: an idempotent method, no body (an empty one counts as none), no switch of protocols.
    struct Case {
        const char* head;
        bool repeatable;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"HEAD /a HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"DELETE /a HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", true},
        {"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", false},
        {"PATCH /a HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"PUT /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", false},
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        proxy_request_reader reader;
        const proxy_request_reader::result r =
            reader.next(reinterpret_cast<const unsigned char*>(c.head), std::string(c.head).size());
        EXPECT_EQ(r.what, kind::head) << c.head;
        EXPECT_EQ(r.repeatable, c.repeatable) << c.head;
    }
}

TEST(ProxyRequestReader, DropsProxyAuthorizationAndKeepsEveryOtherByte) {
    const std::string head =
        "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic c2VjcmV0\r\n  folded\r\n"
        "X-A: 1\r\nproxy-authorization: Basic eA==\r\nCookie: c=1\r\n\r\n";
    const event e = route(head);
    ASSERT_EQ(e.what, kind::head);
    EXPECT_EQ(e.text, "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nCookie: c=1\r\n\r\n");
}

TEST(ProxyRequestReader, ErrorResponsesCloseTheConnection) {
    struct Case {
        int status;
        const char* line;
    } cases[] = {{400, "HTTP/1.1 400 Bad Request\r\n"},
                 {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
                 {502, "HTTP/1.1 502 Bad Gateway\r\n"},
                 {504, "HTTP/1.1 504 Gateway Timeout\r\n"}};
    for (const Case& c : cases) {
        const std::string r = proxy_request_reader::error_response(c.status);
        EXPECT_EQ(r.rfind(c.line, 0), 0u) << r;
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
        const std::size_t body = r.find("\r\n\r\n") + 4;
        EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - body) + "\r\n"), std::string::npos);
    }
}

TEST(ProxyRequestReader, RefusesHeadsWhoseFramingOrTargetIsAmbiguous) {
    struct Case {
        const char* name;
        std::string head;
        int status;  // 0: accepted
    };
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n";
    const std::vector<Case> cases = {
        {"final-coding-not-chunked", get + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked-not-last", get + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked-twice", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"coding-list-empty", get + "Transfer-Encoding: ,\r\n\r\n", 400},
        {"coding-beside-length", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"coding-in-http-1.0", "POST /x HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"codings-ending-in-chunked", get + "Transfer-Encoding: gzip;q=1, Chunked\r\n\r\n", 0},
        {"lengths-differ", get + "Content-Length: 5, 6\r\n\r\n", 400},
        {"lengths-differ-over-lines", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"lengths-agree", get + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", 0},
        {"length-signed", get + "Content-Length: +5\r\n\r\n", 400},
        {"length-hex", get + "Content-Length: 0x5\r\n\r\n", 400},
        {"length-2^63", get + "Content-Length: 9223372036854775808\r\n\r\n", 400},
        {"length-2^63-1", get + "Content-Length: 9223372036854775807\r\n\r\n", 0},
        {"host-twice", get + "Host: h\r\n\r\n", 400},
        {"host-twice-absolute-form", "GET http://a/ HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"host-folded", "GET /x HTTP/1.1\r\nHost: h\r\n .example\r\n\r\n", 400},
        {"fold-after-request-line", "GET /x HTTP/1.1\r\n Host: h\r\n\r\n", 400},
        {"bare-cr", "GET /x HTTP/1.1\r\nHost: h\rX: 1\r\n\r\n", 400},
        {"space-before-colon", get + "Content-Length : 5\r\n\r\n", 400},
        {"field-without-colon", get + "Content-Length 5\r\n\r\n", 400},
        {"control-byte-in-value", get + "X-A: a\x01z\r\n\r\n", 400},
        {"two-spaces-in-request-line", "GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"no-version", "GET /x\r\nHost: h\r\n\r\n", 400},
        {"http-2-version", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", 400},
        {"bare-lf-line-ends", "GET /x HTTP/1.1\nHost: h\nContent-Length: 0\n\n", 0},
        {"mixed-line-ends", "GET /x HTTP/1.1\r\nHost: h\n\r\n", 0},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, c.head.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            proxy_request_reader reader;
            const std::vector<event> events = feed(reader, c.head, piece);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].what, c.status == 0 ? kind::head : kind::error);
            EXPECT_EQ(events[0].status, c.status);
        }
    }
}

TEST(ProxyRequestReader, ForwardsHeadsInTheirStrictForm) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"absolute-form-replaces-host",
         "GET http://a.example:8080/x HTTP/1.1\r\nX: 1\r\nhOsT: b.example\r\n\r\n",
         "GET /x HTTP/1.1\r\nX: 1\r\nhOsT: a.example:8080\r\n\r\n"},
        {"absolute-form-adds-host", "GET http://u:p@[::1]:9/x?q HTTP/1.1\r\nX: 1\r\n\r\n",
         "GET /x?q HTTP/1.1\r\nHost: [::1]:9\r\nX: 1\r\n\r\n"},
        // An origin gets the origin form: path and query, "/" for an empty path, no fragment.
        {"absolute-form-empty-path", "GET http://h:81 HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: h:81\r\n\r\n"},
        {"absolute-form-query-only", "HEAD HTTP://h?q=1&r=http://z HTTP/1.1\r\nHost: h\r\n\r\n",
         "HEAD /?q=1&r=http://z HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"absolute-form-folder-and-fragment", "GET http://h/d/e/#top HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET /d/e/ HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"absolute-form-options-server-wide", "OPTIONS http://h:8 HTTP/1.1\r\n\r\n",
         "OPTIONS * HTTP/1.1\r\nHost: h:8\r\n\r\n"},
        {"absolute-form-options-path", "OPTIONS http://h/p HTTP/1.1\r\nHost: h\r\n\r\n",
         "OPTIONS /p HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"asterisk-form-unchanged", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"origin-form-keeps-host", "GET /x HTTP/1.1\r\nHost: b.example\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: b.example\r\n\r\n"},
        {"bare-lf-becomes-crlf", "GET /x HTTP/1.1\nHost: h\nX-A:  1 \n\n",
         "GET /x HTTP/1.1\r\nHost: h\r\nX-A:  1 \r\n\r\n"},
        {"fold-becomes-one-space", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n \t 2\r\n\t3\r\nX-B: 4\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1 2 3\r\nX-B: 4\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const event e = route(c.in);
        ASSERT_EQ(e.what, kind::head);
        EXPECT_EQ(e.text, c.out);
    }
}

TEST(ProxyRequestReader, BodiesOfAnyLengthAreFollowed) {
    // A length near 2^63: every byte after the head belongs to the body, however many come.
    proxy_request_reader huge;
    const std::string head = "PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n";
    const std::string bytes(3 << 20, 'b');
    const std::vector<event> events = feed(huge, head + bytes + "GET / HTTP/1.1\r\n\r\n", 65535);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, kind::head);
    EXPECT_EQ(events[1].what, kind::body);
    EXPECT_EQ(events[1].text.size(), bytes.size() + 18);

    // A malformed chunk line is an error with an answer, never the end of HTTP on the connection.
    const std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string chunks :
         {"5\nhello\r\n0\r\n\r\n", "5;a=\"x\r\nGET / HTTP/1.1\r\n\"\r\nhello\r\n0\r\n\r\n",
          "5\r\nhello\n0\r\n\r\n"}) {
        for (const std::size_t piece : {std::size_t{1}, chunked.size() + chunks.size()}) {
            SCOPED_TRACE(chunks);
            proxy_request_reader reader;
            const std::vector<event> got = feed(reader, chunked + chunks, piece);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().what, kind::error);
            EXPECT_EQ(got.back().status, 400);
            EXPECT_FALSE(reader.tunnelling());
        }
    }
}
