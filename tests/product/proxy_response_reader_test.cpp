// Response stream reading: framing of each body, interim and switching answers, pipelined answers in
// order, the origin's close, and answers the proxy cannot follow.
#include "common/common.mr0103c/proxy_response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ovkproduct::proxy_response_reader;
using answer_kind = proxy_response_reader::kind;

namespace {

// One result as the test sees it; the expected lists below are written in this form, so a whole
// run is checked with a single comparison.
struct result_seen {
    answer_kind what;
    int status = 0;
    bool complete = false;
    bool close = false;
    bool tunnel = false;
    std::string bytes;  // the input bytes the result accounts for (body and tunnel bytes merged)

    // Equality covers every field, the bytes included, so an expected list must account for each
    // input byte the reader consumed up to the last event.
    bool operator==(const result_seen&) const = default;
};

// Lets gtest print a mismatching event readably; only the byte count is printed, since the bytes
// may hold control characters.
std::ostream& operator<<(std::ostream& os, const result_seen& e) {
    return os << "{kind " << static_cast<int>(e.what) << ", status " << e.status << ", complete "
              << e.complete << ", close " << e.close << ", tunnel " << e.tunnel << ", " << e.bytes.size()
              << " bytes}";
}

// Feeds stream in pieces of at most piece bytes; neighbouring body or tunnel results that do not complete
// anything are merged, need_more results are left out (their bytes go to the next event).
std::vector<result_seen> feed(proxy_response_reader& reader, const std::string& stream, std::size_t piece) {
    // Events in the order the reader reported them, with body and tunnel runs merged.
    std::vector<result_seen> events;
    // Bytes already consumed but not yet owned by an event; they come from need_more results and
    // from the earlier calls that make up a merged event.
    std::string pending;
    // Outer loop hands the stream out in pieces, as separate receives would.
    for (std::size_t at = 0; at < stream.size();) {
        // The last piece may be short: a 10-byte stream with piece 7 is fed as 7 then 3.
        const std::size_t n = std::min(piece, stream.size() - at);
        std::size_t off = 0;
        // One call may consume only part of a piece, for example when a head ends inside it, so
        // next is called again on the rest until the piece is used up.
        while (off < n) {
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at + off);
            const proxy_response_reader::result r = reader.next(p, n - off);
            // A call that consumes nothing would make this loop spin forever, so the test fails
            // and stops at once.
            EXPECT_GT(r.consumed, 0u);
            if (r.consumed == 0) return events;
            // Appending every consumed byte here, whatever the result kind, makes the bytes of all
            // events together equal the consumed stream.
            pending.append(reinterpret_cast<const char*>(p), r.consumed);
            off += r.consumed;
            // need_more is not recorded; its bytes stay in pending and go to the next event.
            if (r.what == answer_kind::need_more) continue;
            // Merging makes the expected list independent of piece size: with pieces of 1, "hello"
            // yields five body results that become one event. A completed body is never extended,
            // so a following body opens a new event.
            const bool merge = (r.what == answer_kind::body || r.what == answer_kind::tunnel) &&
                               !events.empty() && events.back().what == r.what && !events.back().complete;
            if (merge) {
                events.back().bytes += pending;
                // The merged event is complete only if its last part completed the body.
                events.back().complete = r.complete;
            } else {
                // Heads, interim answers, stray and error results always open a new event with the
                // reader's status and flags.
                events.push_back({r.what, r.status, r.complete, r.close, r.tunnel, pending});
            }
            pending.clear();
            // Nothing after an error is fed; the error tests check separately that the reader
            // stays failed.
            if (r.what == answer_kind::error) return events;
        }
        // The inner loop has consumed exactly n bytes here, so the whole piece is skipped.
        at += n;
    }
    return events;
}

// Splits at every byte, every second byte and at uneven places, plus one size larger than any
// stream so it goes in a single call; every case must give the same events for each size.
constexpr std::size_t k_pieces[] = {1, 2, 7, 1 << 20};

// complete marks an answer that ends with its head, because it has no body or it opens a tunnel.
result_seen head(int status, const std::string& bytes, bool complete, bool close = false,
                 bool tunnel = false) {
    return {answer_kind::head, status, complete, close, tunnel, bytes};
}
// Body results carry no status and never the close or tunnel flag; those are reported on the head.
result_seen body(const std::string& bytes, bool complete) {
    return {answer_kind::body, 0, complete, false, false, bytes};
}

}  // namespace

// For each case the head is reported first and then at most one body event; close on the head
// means the connection cannot carry another answer.
TEST(ProxyResponseReader, FramesEachKindOfBody) {
    const std::string ok_5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
    const std::string chunks = "5;n=\"a\\\"b\"\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string no_length = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const std::string http10 = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string http10_kept = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n";
    const std::string closing = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 2\r\n\r\n";
    const std::string gzip_only = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n";
    const std::string both = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string bare_lf = "HTTP/1.1 200 OK\nContent-Length: 2\n\n";
    const std::string folded = "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length:  2 \r\n\r\n";
    const std::string lists = "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\n";
    const std::string no_reason = "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n";
    // method is what the single outstanding request used, so HEAD and the 204 and 304 answers show
    // the body being dropped although the head announces one.
    struct Case {
        const char* name;
        const char* method;
        std::string stream;
        std::vector<result_seen> events;
    };
    // A close-delimited body never completes here, since only the origin's close ends it; with
    // both length and chunked coding, the chunked framing is used and the head is marked close.
    const std::vector<Case> cases = {
        {"content-length", "GET", ok_5 + "hello", {head(200, ok_5, false), body("hello", true)}},
        {"content-length-zero",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         {head(200, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true)}},
        {"chunked-with-extensions-and-trailer",
         "POST",
         chunked_head + chunks,
         {head(200, chunked_head, false), body(chunks, true)}},
        {"answer-to-head-has-no-body", "HEAD", ok_5, {head(200, ok_5, true)}},
        {"204-has-no-body",
         "DELETE",
         "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
         {head(204, "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true)}},
        {"304-has-no-body",
         "GET",
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         {head(304, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", true)}},
        {"close-delimited",
         "GET",
         no_length + "all of it",
         {head(200, no_length, false, true), body("all of it", false)}},
        {"final-coding-not-chunked-is-close-delimited",
         "GET",
         gzip_only + "zz",
         {head(200, gzip_only, false, true), body("zz", false)}},
        {"chunked-wins-over-content-length-and-closes",
         "GET",
         both + "0\r\n\r\n",
         {head(200, both, false, true), body("0\r\n\r\n", true)}},
        {"http-1.0-closes", "GET", http10 + "ok", {head(200, http10, false, true), body("ok", true)}},
        {"http-1.0-keep-alive", "GET", http10_kept + "ok", {head(200, http10_kept, false), body("ok", true)}},
        {"connection-close", "GET", closing + "no", {head(404, closing, false, true), body("no", true)}},
        {"bare-lf-line-ends", "GET", bare_lf + "ok", {head(200, bare_lf, false), body("ok", true)}},
        {"folded-field", "GET", folded + "ok", {head(200, folded, false), body("ok", true)}},
        {"repeated-equal-lengths", "GET", lists + "ok", {head(200, lists, false), body("ok", true)}},
        {"status-line-without-reason",
         "GET",
         no_reason + "ok",
         {head(200, no_reason, false), body("ok", true)}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : k_pieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            proxy_response_reader reader;
            // One request is outstanding; the flag is false, so no answer in these cases may
            // switch the stream to a tunnel.
            reader.expect(c.method, false);
            EXPECT_EQ(feed(reader, c.stream, piece), c.events);
            // The reader is idle exactly when the last event finished an answer, which leaves the
            // close-delimited cases not idle.
            EXPECT_EQ(reader.idle(), c.events.back().complete);
            // None of these streams counts as a failure, the odd but accepted forms (bare LF,
            // folded field, equal repeated lengths, no reason) included.
            EXPECT_FALSE(reader.failed());
        }
    }
}

// Interim answers are reported as such and never complete the request; only the final 201 does.
TEST(ProxyResponseReader, InterimAnswersKeepTheRequestOutstanding) {
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    const std::string ok = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n";
    for (const std::size_t piece : k_pieces) {
        proxy_response_reader reader;
        reader.expect("POST", false);
        const std::vector<result_seen> events = feed(reader, cont + hints, piece);
        EXPECT_EQ(events,
                  (std::vector<result_seen>{{answer_kind::interim, 100, false, false, false, cont},
                                            {answer_kind::interim, 103, false, false, false, hints}}));
        // Two interim answers have arrived, yet the single request is still waiting for its
        // answer.
        EXPECT_EQ(reader.outstanding(), 1u);
        EXPECT_FALSE(reader.idle());
        // The same reader is fed again, as a later receive would be.
        EXPECT_EQ(feed(reader, ok + "ok", piece),
                  (std::vector<result_seen>{head(201, ok, false), body("ok", true)}));
        EXPECT_TRUE(reader.idle());
    }
}

TEST(ProxyResponseReader, OnlyASwitchToAnUpgradeRequestMakesTheStreamOpaque) {
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The length is given because the bytes include a zero byte that would end a C string; the
    // status-line text after them must come out as tunnel bytes, not as a new head.
    const std::string frames = std::string("\x81\x05hello\x88\x00", 9) + "HTTP/1.1 200 OK\r\n\r\n";
    const std::string declined = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string connected = "HTTP/1.1 200 Connection established\r\n\r\n";
    for (const std::size_t piece : k_pieces) {
        SCOPED_TRACE(piece);
        proxy_response_reader upgraded;
        // The flag marks the request as an upgrade, so the 101 head completes the answer and turns
        // the stream into a tunnel.
        upgraded.expect("GET", true);
        EXPECT_EQ(feed(upgraded, switching + frames, piece),
                  (std::vector<result_seen>{head(101, switching, true, false, true),
                                            {answer_kind::tunnel, 0, false, false, false, frames}}));
        // After the switch every later byte is tunnel data.
        EXPECT_TRUE(upgraded.tunnelling());

        // Declined: the answer is an ordinary one, and the next request's answer follows it.
        proxy_response_reader refused;
        // Two requests are outstanding: the first asks for an upgrade, the second does not.
        refused.expect("GET", true);
        refused.expect("GET", false);
        // The 200 declines the upgrade: its body is framed by its length and the 204 that follows
        // is read as the second answer.
        EXPECT_EQ(
            feed(refused, declined + "no" + next, piece),
            (std::vector<result_seen>{head(200, declined, false), body("no", true), head(204, next, true)}));
        EXPECT_FALSE(refused.tunnelling());
        EXPECT_TRUE(refused.idle());

        // CONNECT opens a tunnel on a 2xx answer even with the upgrade flag false.
        proxy_response_reader tunnel;
        tunnel.expect("CONNECT", false);
        EXPECT_EQ(feed(tunnel, connected + "\x16\x03\x01", piece),
                  (std::vector<result_seen>{head(200, connected, true, false, true),
                                            {answer_kind::tunnel, 0, false, false, false, "\x16\x03\x01"}}));
    }
}

TEST(ProxyResponseReader, PipelinedAnswersCompleteInOrder) {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    const std::string b = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
    const std::string c = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The stray empty line after b, the answer to the HEAD request, must not be taken as a body of
    // 50 bytes; it is counted into c's head.
    const std::string stream = a + "aaa" + b + "\r\n" + c + "1\r\nc\r\n0\r\n\r\n";
    for (const std::size_t piece : k_pieces) {
        SCOPED_TRACE(piece);
        proxy_response_reader reader;
        reader.expect("GET", false);
        // The answer to this HEAD has no body despite its Content-Length of 50, so b completes
        // with its head.
        reader.expect("HEAD", false);
        reader.expect("GET", false);
        // Each expect adds one outstanding request, and the answers must use them up in order.
        EXPECT_EQ(reader.outstanding(), 3u);
        // The stray empty line after a body without one is taken into the next head's count.
        EXPECT_EQ(
            feed(reader, stream, piece),
            (std::vector<result_seen>{head(200, a, false), body("aaa", true), head(200, b, true),
                                      head(200, "\r\n" + c, false), body("1\r\nc\r\n0\r\n\r\n", true)}));
        // All three answers completed, so none is left outstanding.
        EXPECT_EQ(reader.outstanding(), 0u);
        EXPECT_TRUE(reader.idle());
    }
}

TEST(ProxyResponseReader, AnswersItCannotFollowAreErrors) {
    struct Case {
        const char* name;
        bool asked;  // whether a request is outstanding
        // Passed to expect; every case here uses false, so the 101 case is an answer to a request
        // that did not ask for a switch.
        bool upgrade;
        std::string stream;
    };
    // Each stream has a request waiting but cannot be followed as an HTTP/1.x answer; the
    // head-too-long case builds a head longer than the reader's head_limit.
    const std::vector<Case> cases = {
        {"not-a-status-line", true, false, "HTTP/1.1 OK 200\r\n\r\n"},
        {"not-http-after-its-first-byte", true, false, "HTCPCP/1.0 418 I'm a teapot\r\n\r\n"},
        {"http-2-version", true, false, "HTTP/2.0 200 OK\r\n\r\n"},
        {"status-below-100", true, false, "HTTP/1.1 099 Odd\r\n\r\n"},
        {"switch-nobody-asked-for", true, false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"},
        {"lengths-differ", true, false, "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n"},
        {"lengths-differ-over-lines", true, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"length-not-a-number", true, false, "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n"},
        {"length-empty", true, false, "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
        {"length-above-2^63", true, false, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n"},
        {"bare-cr", true, false, "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n"},
        {"space-before-colon", true, false, "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n"},
        {"fold-after-status-line", true, false, "HTTP/1.1 200 OK\r\n X: 1\r\n\r\n"},
        {"chunk-line-bare-lf", true, false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n"},
        {"chunk-extension-quoted-crlf", true, false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\r\n\"\r\nhello\r\n0\r\n\r\n"},
        {"head-too-long", true, false,
         "HTTP/1.1 200 OK\r\nX: " + std::string(proxy_response_reader::head_limit, 'x') + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : k_pieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            proxy_response_reader reader;
            // Requests are registered only for cases that set asked.
            if (c.asked) reader.expect("GET", c.upgrade);
            const std::vector<result_seen> events = feed(reader, c.stream, piece);
            // At least one result, and the last must be the error, since feed stops there.
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().what, answer_kind::error);
            EXPECT_TRUE(reader.failed());
            // sizeof counts the array's terminating zero, hence the minus one.
            const unsigned char more[] = "HTTP/1.1 200 OK\r\n\r\n";
            // Once failed, the reader reports an error for any further bytes.
            EXPECT_EQ(reader.next(more, sizeof more - 1).what, answer_kind::error) << "an error is final";
        }
    }
}

TEST(ProxyResponseReader, BytesWhereNoAnswerCanBeginAreStrayAndTakenWhole) {
    // Past the last answer asked for, where an answer would begin but the first byte is not that of a
    // status line, or past a complete answer what does not open with a status line whatever its first
    // letter and however split: nothing of them is an answer. They are taken whole, and so is everything
    // after them.
    const std::string done = "HTTP/1.1 204 No Content\r\n\r\n";
    // asked is how many requests are registered; answers holds the complete answers that use some
    // of them before the stray bytes.
    struct Case {
        const char* name;
        int asked;
        std::string answers;  // complete answers before the stray bytes
        std::string stray;
    };
    // Stray bytes come after the registered answers, or take the place of an answer that should
    // begin; even a well-formed head is stray when no request is left for it.
    const std::vector<Case> cases = {
        {"nothing-asked", 0, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"a-204-with-a-body", 1, done, "body"},
        {"a-length-body-and-more", 1, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "okay"},
        {"an-answer-nobody-asked-for", 1, done, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"not-http", 1, "", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        {"after-empty-lines", 2, done, "\r\n\r\n\x7fgarbage"},
        {"an-empty-line-past-the-last-answer", 1, done, "\r\n"},
        {"a-line-that-begins-with-h", 2, done, "HELLO\r\n"},
        {"a-status-line-without-a-status", 2, done, "HTTP/1.1 abc\r\n\r\n"},
        {"h-then-no-status-line", 2, done, "HXYZ\r\n"},
        {"an-http-2-status-line", 2, done, "HTTP/2 200 OK\r\n\r\n"},
        {"a-status-below-100", 2, done, "HTTP/1.1 099 Odd\r\n\r\n"},
        {"a-status-without-its-space", 2, done, "HTTP/1.1 2000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : k_pieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            proxy_response_reader reader;
            // Registers asked requests, from none to two.
            for (int i = 0; i < c.asked; ++i) reader.expect("GET", false);
            const std::vector<result_seen> events = feed(reader, c.answers + c.stray, piece);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().what, answer_kind::stray);
            // Stray is a state of its own: it is not a failure, and it leaves no answer begun.
            EXPECT_TRUE(reader.stray());
            EXPECT_FALSE(reader.failed());
            EXPECT_FALSE(reader.answer_started());
            const unsigned char more[] = "HTTP/1.1 200 OK\r\n\r\n";
            // More input after stray bytes is taken whole, with nothing parsed.
            const proxy_response_reader::result again = reader.next(more, sizeof more - 1);
            EXPECT_EQ(again.what, answer_kind::stray) << "stray bytes are final";
            // consumed must equal the whole input.
            EXPECT_EQ(again.consumed, sizeof more - 1);
        }
    }
}

TEST(ProxyResponseReader, PastACompleteAnswerTheNextHeadIsUndecidedUntilItOpensAStatusLine) {
    // Fed a byte at a time: past a complete answer, the next head's bytes are undecided (held back by the
    // relay) until the status line's opening is through; empty lines before it and the first answer on a
    // connection, interim answers included, are never held.
    const std::string done = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    // Length of the status line's opening, version and code with their spaces: 8 + 1 + 3 + 1
    // bytes.
    constexpr std::size_t opening = 13;  // "HTTP/1.1 200 "
    struct Case {
        const char* name;
        std::string answered;  // complete answers before stream
        std::string stream;
        std::size_t held_from;  // where the held head begins in stream; npos: nothing is held
    };
    // held_from is npos for the first answer on a connection and after an interim answer, where no
    // bytes are held back.
    const std::vector<Case> cases = {
        {"the-first-answer", "", next, std::string::npos},
        {"past-an-answer", done, next, 0},
        {"past-an-answer-and-empty-lines", done, "\r\n\r\n" + next, 4},
        {"past-an-interim-answer", "", cont + next, std::string::npos},
        {"without-a-reason", done, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_response_reader reader;
        reader.expect("GET", false);
        // A second request is registered only when an answer comes first, so the stream's answer
        // still has a request to go with.
        if (!c.answered.empty()) reader.expect("GET", false);
        // The earlier answers go in at once; an empty string feeds nothing.
        feed(reader, c.answered, c.answered.size());
        // Feeds one byte per call, so undecided can be checked after every byte.
        for (std::size_t i = 0; i < c.stream.size(); ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(c.stream.data() + i);
            const proxy_response_reader::result r = reader.next(p, 1);
            ASSERT_EQ(r.consumed, 1u) << "at byte " << i;
            ASSERT_NE(r.what, answer_kind::stray) << "at byte " << i;
            // Bytes from held_from are held until the opening is through: with held_from 4, bytes
            // 4 to 15 are held, and after byte 16 (the 13th) undecided is empty again.
            const bool held =
                c.held_from != std::string::npos && i >= c.held_from && i + 1 < c.held_from + opening;
            // undecided returns every held byte so far, not just the latest one.
            EXPECT_EQ(reader.undecided(), held ? c.stream.substr(c.held_from, i + 1 - c.held_from) : "")
                << "after byte " << i;
        }
        // The final answer has no body, so the reader ends idle.
        EXPECT_TRUE(reader.idle());
    }
}

// end_of_stream decides what the origin's close means for the answer in progress.
TEST(ProxyResponseReader, TheOriginsCloseEndsOrCutsTheAnswer) {
    const std::string no_length = "HTTP/1.1 200 OK\r\n\r\nsome";
    struct Case {
        const char* name;
        int requests;
        std::string stream;
        answer_kind what;
        int status;
        bool complete;
    };
    // A 502 comes only when no answer began; a close inside an answer is an error with status 0,
    // and a close-delimited body ends complete.
    const std::vector<Case> cases = {
        {"nothing-asked", 0, "", answer_kind::need_more, 0, false},
        {"all-answered", 1, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", answer_kind::need_more, 0,
         false},
        {"close-delimited-body-ends", 1, no_length, answer_kind::body, 0, true},
        {"no-answer-at-all", 1, "", answer_kind::error, 502, false},
        {"second-answer-missing", 2, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", answer_kind::error, 502,
         false},
        {"cut-in-the-head", 1, "HTTP/1.1 200 OK\r\nContent-Le", answer_kind::error, 0, false},
        {"cut-in-the-body", 1, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", answer_kind::error, 0,
         false},
        {"cut-in-a-chunk", 1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe",
         answer_kind::error, 0, false},
        {"cut-after-an-interim", 1, "HTTP/1.1 100 Continue\r\n\r\n", answer_kind::error, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_response_reader reader;
        for (int i = 0; i < c.requests; ++i) reader.expect("GET", false);
        // Piece size above the stream's length feeds it in one call; an empty stream feeds
        // nothing.
        feed(reader, c.stream, c.stream.size() + 1);
        const proxy_response_reader::result r = reader.end_of_stream();
        EXPECT_EQ(r.what, c.what);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.complete, c.complete);
        // The close carries no bytes, so nothing is consumed.
        EXPECT_EQ(r.consumed, 0u);
        // Only the error outcomes leave the reader failed; a close with nothing outstanding is not
        // a failure.
        EXPECT_EQ(reader.failed(), c.what == answer_kind::error);
    }
}
