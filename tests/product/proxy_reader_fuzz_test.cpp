// Seeded random mutation of request and response streams fed to the proxy's stream readers, for a bounded
// time: no crash, no call that takes nothing, every result within its contract, errors final; and a stream
// split anywhere reads exactly as it does whole. ZANDREL_FUZZ_SEED picks another seed; a failure prints the
// seed and the input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.mr0103c/proxy_response_reader.h"
#include "common/common.mr0103s/proxy_request_reader.h"

using ovkproduct::proxy_request_reader;
using ovkproduct::proxy_response_reader;

namespace {

// Mutation time per reader: long enough for some hundred thousand inputs, short enough for every preset.
constexpr std::chrono::milliseconds k_budget{2000};
// Caps the count of inputs per reader; the loop stops at whichever comes first, this count or the
// time budget.
constexpr int k_max_inputs = 400000;
// Every so many inputs, the input is also split at every byte and compared with its whole reading.
constexpr int k_split_every = 64;

// Reads ZANDREL_FUZZ_SEED as a decimal number and falls back to a fixed seed, so a run with no
// variable set repeats the same inputs; text that strtoull cannot convert gives seed 0.
std::uint64_t seed() {
    const char* text = std::getenv("ZANDREL_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261213;
}

// Makes an input printable for failure messages. Backslashes are doubled so the output stays
// unambiguous, CR and LF become \r and \n, printable ASCII stays as it is, and every other byte
// becomes \x with two lowercase hex digits. For example, byte 0xff becomes "\xff". Reading each
// byte as unsigned char keeps c >> 4 within 0..15 for bytes above 0x7f.
std::string escaped(std::string_view s) {
    std::string out;
    for (const unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// What a stream reads as: every result but need_more, with neighbouring body or tunnel results merged
// (unless the first completes a response) and need_more bytes counted into the next result. Two things
// depend on where the stream is split and are left out: the bytes an error takes, and a body not complete
// before an error (how much of it was reported before the error).
struct trace_event {
    // The result kind cast to int; read_responses adds 100 for the end_of_stream result, so it
    // never equals a mid-stream result of the same kind.
    int what;
    int status;
    bool flag;  // response: complete; request: upgrade
    // Set for body and tunnel results, the only ones add_event merges with their neighbours.
    bool opaque;
    std::string text;
    bool operator==(const trace_event&) const = default;
};
using trace = std::vector<trace_event>;

// On an error, the error's text is cleared and an unfinished opaque event just before it is
// dropped, because both depend on where the stream was split. Then an opaque event extends the
// previous one of the same kind unless that one's flag is set, and takes over the new flag. For
// example, body "he" then body "llo" with complete set become one event "hello" with flag true. A
// later body after that starts a new event.
void add_event(trace& t, trace_event e, bool error) {
    if (error) {
        e.text.clear();
        if (!t.empty() && t.back().opaque && !t.back().flag) t.pop_back();
    }
    if (e.opaque && !t.empty() && t.back().opaque && t.back().what == e.what && !t.back().flag) {
        t.back().text += e.text;
        t.back().flag = e.flag;
        return;
    }
    t.push_back(std::move(e));
}

// The random source and the mutations.
class mutator {
  public:
    explicit mutator(std::uint64_t seed) : m_rng(seed) {}

    // Modulo of the generator's output, giving 0..n-1; n == 0 returns 0 instead of dividing by
    // zero, so callers can pass the size of an empty string.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_rng() % n); }

    // Applies one to four edits. Each edit picks a position from 0 up to and including the size,
    // then does one of six things: overwrite a random byte, overwrite a listed byte, insert a
    // word, erase up to 15 bytes, insert a copy of up to 23 bytes from elsewhere in the string, or
    // truncate at the position. The two overwrites do nothing when the position is the end.
    std::string mutate(std::string s) {
        static constexpr char k_byte_list[] = "\r\n \t:;\",\\0129aAfFHT\x00\x7f\xff";
        // The explicit length keeps the embedded NUL byte in the list and drops only the
        // terminator; a string_view built from the pointer alone would stop at that NUL.
        static constexpr std::string_view k_bytes(k_byte_list, sizeof k_byte_list - 1);
        static const std::string_view k_words[] = {
            "\r\n",
            "\n",
            "\r",
            "\r\n\r\n",
            "\n\n",
            " ",
            "chunked",
            ", chunked",
            "gzip",
            "Transfer-Encoding: chunked\r\n",
            "Content-Length: 5\r\n",
            "Content-Length: 99999999999999999999\r\n",
            "Content-Length: 9223372036854775807\r\n",
            "Host: x\r\n",
            "Host: [::1]:0\r\n",
            " folded\r\n",
            "0\r\n\r\n",
            "ffffffffffffffff\r\n",
            "HTTP/1.1 ",
            "HTTP/1.0 101 ",
            "GET / HTTP/1.1\r\n",
            "CONNECT a:1 HTTP/1.1\r\n",
            "Connection: upgrade\r\nUpgrade: x\r\n",
            "\"",
            ";a=\"b\\\"\"",
            "http://",
        };
        const std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) {
            const std::size_t at = below(s.size() + 1);
            switch (below(6)) {
                case 0:
                    // The cast keeps the low 8 bits of the 64-bit draw.
                    if (at < s.size()) s[at] = static_cast<char>(m_rng());
                    break;
                case 1:
                    if (at < s.size()) s[at] = k_bytes[below(k_bytes.size())];
                    break;
                case 2:
                    s.insert(at, k_words[below(std::size(k_words))]);
                    break;
                case 3:
                    // std::string::erase clamps the count, so erasing near the end just removes
                    // what is left.
                    s.erase(at, below(16));
                    break;
                case 4:
                    // substr builds a separate string first, so inserting a part of s into s
                    // itself reads the unchanged bytes.
                    s.insert(at, s.substr(below(s.size() + 1), below(24)));
                    break;
                default:
                    s.resize(at);
                    break;
            }
        }
        return s;
    }

    // Piece sizes for one feeding: mostly small, sometimes the rest.
    std::size_t piece() { return below(4) == 0 ? SIZE_MAX : 1 + below(below(2) == 0 ? 8 : 300); }

  private:
    // One generator drives both mutation and piece sizes, so the inputs after a random-split
    // reading depend on the sizes it drew. Reproducing input N therefore needs the same seed and a
    // replay from input 0.
    std::mt19937_64 m_rng;
};

// ---- requests ----

const std::vector<std::string>& request_corpus() {
    // Built once and shared by every input.
    static const std::vector<std::string> corpus = {
        "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nProxy-Authorization: Basic eA==\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: b.example:81\r\nContent-Length: 11\r\n\r\nhello world",
        "PUT /q HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "5;e=\"q\\\"x\"\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
        "\r\nGET / HTTP/1.0\nHost: c\nX-F: a\n b\n\n",
        "GET /ws HTTP/1.1\r\nHost: w\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "GET http://u:p@[::1]:9/ HTTP/1.1\r\nX: 1\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01 hello",
    };
    return corpus;
}

// Checks one result of the request reader against its contract; empty when it holds.
std::string check_request(const proxy_request_reader::result& r, std::size_t len) {
    using kind = proxy_request_reader::kind;
    // The contract: progress whenever bytes are given, never more than given, errors only as 400
    // or 431. A head must also name a target, end with CRLF CRLF, carry no bare CR or LF, drop
    // Proxy-Authorization and hold at most one Host field.
    if (len > 0 && r.consumed == 0) return "took nothing";
    if (r.consumed > len) return "took more than it was given";
    if (r.what == kind::error && r.status != 400 && r.status != 431)
        return "error status " + std::to_string(r.status);
    if (r.what != kind::head) return {};
    if (r.host.empty() || r.port == 0) return "a head without a target";
    if (r.head.size() < 4 || r.head.compare(r.head.size() - 4, 4, "\r\n\r\n") != 0)
        return "head not ended by CRLF CRLF";
    for (std::size_t i = 0; i < r.head.size(); ++i) {
        const bool bare_lf = r.head[i] == '\n' && (i == 0 || r.head[i - 1] != '\r');
        const bool bare_cr = r.head[i] == '\r' && (i + 1 == r.head.size() || r.head[i + 1] != '\n');
        if (bare_lf || bare_cr) return "a bare line end in the head passed on";
    }
    std::string lower;
    // Lowercases ASCII only, with no locale, because field names are matched without case.
    for (const char c : r.head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("\r\nproxy-authorization:") != std::string::npos) return "Proxy-Authorization passed on";
    const std::size_t host = lower.find("\r\nhost:");
    // The second search starts one byte past the first match, so it can only find another Host
    // line.
    if (host != std::string::npos && lower.find("\r\nhost:", host + 1) != std::string::npos)
        return "two Host fields";
    return {};
}

// Feeds stream in pieces and returns what it reads as; why says what broke the contract, if anything.
trace read_requests(const std::string& stream, mutator* pieces, std::size_t fixed_piece, std::string& why) {
    using kind = proxy_request_reader::kind;
    // A fresh reader for each reading, so whole, random and fixed splits all start from the same
    // state.
    proxy_request_reader reader;
    trace t;
    // Collects the bytes taken since the last result other than need_more. Those bytes go into the
    // next result's text, so the split itself never shows in the trace.
    std::string pending;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t piece = pieces != nullptr ? pieces->piece() : fixed_piece;
        const std::size_t end = at + std::min(piece, stream.size() - at);
        // The reader sees only the bytes up to the piece end. A head cut by a piece boundary
        // therefore yields need_more first, and the rest arrives with the next piece.
        while (at < end) {
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
            const proxy_request_reader::result r = reader.next(p, end - at);
            why = check_request(r, end - at);
            // Returns the trace so far; the caller fails on a non-empty why.
            if (!why.empty()) return t;
            pending.append(stream, at, r.consumed);
            at += r.consumed;
            if (r.what == kind::need_more) continue;
            const bool opaque = r.what == kind::body || r.what == kind::tunnel;
            std::string text =
                r.what == kind::head ? r.head + "|" + r.host + ":" + std::to_string(r.port) : pending;
            add_event(t, {static_cast<int>(r.what), r.status, r.upgrade, opaque, std::move(text)},
                      r.what == kind::error);
            pending.clear();
            if (r.what == kind::error) {
                // After an error, a well-formed request must still read as an error. The size
                // drops the array's terminating NUL.
                const unsigned char more[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
                if (reader.next(more, sizeof more - 1).what != kind::error) why = "an error was not final";
                return t;
            }
        }
    }
    return t;
}

// ---- responses ----

struct response_case {
    // Passed to expect together with upgrade, one pair for each response in the stream.
    const char* method;
    bool upgrade;
    std::string bytes;
};

const std::vector<response_case>& response_corpus() {
    static const std::vector<response_case> corpus = {
        {"GET", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"HEAD", false, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
        {"POST", false,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n"},
        {"GET", false, "HTTP/1.1 204 No Content\r\n\r\n"},
        {"GET", false, "HTTP/1.0 304 Not Modified\nETag: \"x\"\n\n"},
        {"GET", true, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00"},
        {"GET", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"GET", false, "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\nclose-delimited"},
    };
    return corpus;
}

// A result counts as complete exactly when the outstanding count drops by one, and the count never
// changes otherwise. A tunnel result must leave the reader tunnelling, an error must leave it
// failed, and stray bytes must set stray and take everything given.
std::string check_response(const proxy_response_reader& reader, const proxy_response_reader::result& r,
                           std::size_t len, std::size_t outstanding_before) {
    using kind = proxy_response_reader::kind;
    if (len > 0 && r.consumed == 0) return "took nothing";
    if (r.consumed > len) return "took more than it was given";
    if (r.what == kind::interim && (r.status < 100 || r.status > 199 || r.status == 101))
        return "odd interim status";
    if (r.what == kind::head && r.status < 100) return "odd head status";
    if (r.complete != (reader.outstanding() + 1 == outstanding_before))
        return "complete without its request done";
    if (!r.complete && reader.outstanding() != outstanding_before) return "outstanding changed on its own";
    if (r.tunnel && !reader.tunnelling()) return "a switch that left the stream HTTP";
    if (r.what == kind::error && !reader.failed()) return "an error that is not final";
    if (r.what == kind::stray && (!reader.stray() || r.consumed != len)) return "stray bytes not all taken";
    return {};
}

trace read_responses(const std::vector<const response_case*>& asked, const std::string& stream,
                     mutator* pieces, std::size_t fixed_piece, std::string& why) {
    using kind = proxy_response_reader::kind;
    proxy_response_reader reader;
    // Queues one expectation per response before any bytes, in stream order, so outstanding starts
    // at the number of cases asked.
    for (const response_case* c : asked) reader.expect(c->method, c->upgrade);
    trace t;
    std::string pending;
    std::size_t at = 0;
    // Stops feeding after an error or stray bytes; end_of_stream is still called below.
    bool failed = false;
    while (at < stream.size() && !failed) {
        const std::size_t piece = pieces != nullptr ? pieces->piece() : fixed_piece;
        const std::size_t end = at + std::min(piece, stream.size() - at);
        while (at < end) {
            // Taken before each call, so check_response can see by how much this one result moved
            // the count.
            const std::size_t before = reader.outstanding();
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
            const proxy_response_reader::result r = reader.next(p, end - at);
            why = check_response(reader, r, end - at, before);
            if (!why.empty()) return t;
            pending.append(stream, at, r.consumed);
            at += r.consumed;
            if (r.what == kind::need_more) continue;
            const bool opaque = r.what == kind::body || r.what == kind::tunnel;
            // The close and tunnel flags are appended to the text, so the trace comparison covers
            // them as well.
            std::string text = pending + (r.close ? "|close" : "") + (r.tunnel ? "|tunnel" : "");
            // Stray bytes end the stream like an error: what they take depends on the split as well.
            const bool final = r.what == kind::error || r.what == kind::stray;
            add_event(t, {static_cast<int>(r.what), r.status, r.complete, opaque, std::move(text)}, final);
            pending.clear();
            if (final) {
                failed = true;
                break;
            }
        }
    }
    // At the end of the input the reader may report only need_more, a body or an error. A body
    // must be complete: the last response case, delimited by close, has to finish here. The result
    // is recorded only when no error or stray bytes stopped the reading.
    const proxy_response_reader::result last = reader.end_of_stream();
    if (last.what != kind::need_more && last.what != kind::body && last.what != kind::error) {
        why = "end of stream reported " + std::to_string(static_cast<int>(last.what));
    } else if (last.what == kind::body && !last.complete) {
        why = "end of stream left a close-delimited body open";
    } else if (!failed) {
        add_event(t, {100 + static_cast<int>(last.what), last.status, last.complete, false, {}}, false);
    }
    return t;
}

}  // namespace

TEST(ProxyReaderFuzz, RequestStreamsKeepTheReadersContract) {
    const std::uint64_t s = seed();
    mutator m(s);
    const auto& corpus = request_corpus();
    const auto start = std::chrono::steady_clock::now();
    int inputs = 0;
    // Counts inputs until the input cap or the time budget is reached.
    for (; inputs < k_max_inputs && std::chrono::steady_clock::now() - start < k_budget; ++inputs) {
        std::string stream;
        // Joins one to three corpus entries, so the reader also meets several requests in one
        // stream.
        for (std::size_t n = 1 + m.below(3); n > 0; --n) stream += corpus[m.below(corpus.size())];
        // Inputs 0, 4, 8 and so on stay unmutated, so well-formed streams are checked as well.
        if (inputs % 4 != 0) stream = m.mutate(stream);
        std::string why;
        // One piece of SIZE_MAX hands the whole stream to the reader at once; this reading is the
        // baseline.
        const trace whole = read_requests(stream, nullptr, SIZE_MAX, why);
        ASSERT_TRUE(why.empty()) << why << "; seed " << s << ", input " << inputs << ": " << escaped(stream);
        // With a mutator given, the fixed piece size 0 is ignored and each piece size is drawn at
        // random.
        const trace random = read_requests(stream, &m, 0, why);
        ASSERT_TRUE(why.empty()) << why << "; seed " << s << ", input " << inputs << ": " << escaped(stream);
        ASSERT_EQ(random, whole) << "read in random pieces; seed " << s << ", input " << inputs << ": "
                                 << escaped(stream);
        // Every 64th input, starting with input 0 (which is unmutated), is also read at every
        // fixed piece size from 1 to one below its length. That costs one reading per byte, hence
        // the spacing.
        if (inputs % k_split_every != 0) continue;
        for (std::size_t piece = 1; piece < stream.size(); ++piece) {
            ASSERT_EQ(read_requests(stream, nullptr, piece, why), whole)
                << "read in pieces of " << piece << "; seed " << s << ": " << escaped(stream);
        }
    }
    EXPECT_GT(inputs, 0);
}

TEST(ProxyReaderFuzz, ResponseStreamsKeepTheReadersContract) {
    // One more than the request seed, so the response inputs follow another sequence.
    const std::uint64_t s = seed() + 1;
    mutator m(s);
    const auto& corpus = response_corpus();
    const auto start = std::chrono::steady_clock::now();
    int inputs = 0;
    for (; inputs < k_max_inputs && std::chrono::steady_clock::now() - start < k_budget; ++inputs) {
        std::vector<const response_case*> asked;
        std::string stream;
        // The expectations come from the chosen cases before mutation, so the method and upgrade
        // flags can disagree with the mutated bytes.
        for (std::size_t n = 1 + m.below(3); n > 0; --n) {
            asked.push_back(&corpus[m.below(corpus.size())]);
            stream += asked.back()->bytes;
        }
        // Inputs 0, 4, 8 and so on keep their corpus bytes.
        if (inputs % 4 != 0) stream = m.mutate(stream);
        std::string why;
        const trace whole = read_responses(asked, stream, nullptr, SIZE_MAX, why);
        ASSERT_TRUE(why.empty()) << why << "; seed " << s << ", input " << inputs << ": " << escaped(stream);
        const trace random = read_responses(asked, stream, &m, 0, why);
        ASSERT_TRUE(why.empty()) << why << "; seed " << s << ", input " << inputs << ": " << escaped(stream);
        ASSERT_EQ(random, whole) << "read in random pieces; seed " << s << ", input " << inputs << ": "
                                 << escaped(stream);
        if (inputs % k_split_every != 0) continue;
        for (std::size_t piece = 1; piece < stream.size(); ++piece) {
            ASSERT_EQ(read_responses(asked, stream, nullptr, piece, why), whole)
                << "read in pieces of " << piece << "; seed " << s << ": " << escaped(stream);
        }
    }
    EXPECT_GT(inputs, 0);
}
