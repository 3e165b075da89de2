// The chunked coding followed strictly: where a body ends, and the chunk lines that are refused rather
// than guessed at (bare line ends, line ends inside quotes, sizes no peer sends).
#include "common/common.mr0103s/proxy_chunked_body.h"

#include <gtest/gtest.h>

#include <string>

using ovkproduct::proxy_chunked_body;
using status = proxy_chunked_body::status;

namespace {

// Feeds body + after in pieces of at most piece bytes until the body ends or is refused; returns the
// status and the number of bytes taken into the body.
std::pair<status, std::size_t> follow(const std::string& stream, std::size_t piece) {
    proxy_chunked_body chunked;
    std::size_t taken = 0;
    while (taken < stream.size()) {
        const std::size_t n = std::min(piece, stream.size() - taken);
        const proxy_chunked_body::step s =
            chunked.take(reinterpret_cast<const unsigned char*>(stream.data() + taken), n);
        taken += s.consumed;
        if (s.what != status::more) return {s.what, taken};
        EXPECT_EQ(s.consumed, n);
    }
    return {status::more, taken};
}

}  // namespace

TEST(ProxyChunkedBody, FindsTheEndOfWellFormedBodies) {
    const char* const bodies[] = {
        "0\r\n\r\n",
        "000\r\n\r\n",
        "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n",
        "5;name\r\nhello\r\n0;last\r\n\r\n",
        "5;a=b;c=\"d;e\\\"f\"\r\nhello\r\n0\r\n\r\n",
        "5 ; a = b \r\nhello\r\n0\r\n\r\n",
        "2\r\n\r\n\r\n0\r\n\r\n",
        "1\r\n0\r\n0\r\nX-Sum: 1\r\nX-More: a:b\r\n\r\n",
        "fFfF\r\n",  // a body that goes on
    };
    for (const char* body : bodies) {
        std::string text(body);
        const bool ends = text.ends_with("\r\n\r\n");
        if (!ends) text.append(100, 'x');
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size() + 9}) {
            SCOPED_TRACE(std::string(body) + ", pieces of " + std::to_string(piece));
            const auto [what, taken] = follow(text + "GET / HTTP/1.1\r\n", piece);
            if (ends) {
                EXPECT_EQ(what, status::done);
                EXPECT_EQ(taken, text.size());
            } else {
                EXPECT_EQ(what, status::more);
            }
        }
    }
}

TEST(ProxyChunkedBody, RefusesMalformedLinesWhereverTheyAreSplit) {
    struct Case {
        const char* name;
        std::string stream;
        std::size_t bad_at;  // offset of the byte that makes it malformed
    };
    const Case cases[] = {
        {"no-size", "\r\n", 0},
        {"not-hex", "g\r\n", 0},
        {"bare-lf-after-size", "5\nhello\r\n0\r\n\r\n", 1},
        {"bare-cr-after-size", "5\rhello", 2},
        {"bare-lf-after-data", "5\r\nhello\n0\r\n\r\n", 8},
        {"data-longer-than-size", "5\r\nhelloX\r\n", 8},
        {"crlf-inside-quotes", "5;a=\"x\r\ny\"\r\nhello\r\n0\r\n\r\n", 6},
        {"lf-inside-quotes", "5;a=\"x\ny\"\r\nhello\r\n", 6},
        {"empty-extension-name", "5;\r\nhello\r\n", 2},
        {"extension-value-missing", "5;a=\r\nhello\r\n", 4},
        {"space-inside-size", "5 5\r\n", 2},
        {"size-of-2^64", "10000000000000000\r\n", 16},
        {"bare-lf-ends-trailer", "0\r\nX: 1\nY: 2\r\n\r\n", 7},
        {"trailer-line-without-name", "0\r\n: 1\r\n\r\n", 3},
        {"bare-lf-ends-body", "0\r\n\n", 3},
        {"cr-then-other-at-end", "0\r\n\rX", 4},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto [what, taken] = follow(c.stream, piece);
            EXPECT_EQ(what, status::malformed);
            EXPECT_EQ(taken, c.bad_at);
        }
    }
}
