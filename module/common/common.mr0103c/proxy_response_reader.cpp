// Response stream reading for the single-level proxy: status lines, heads and the framing of each body.
#include "common/common.mr0103c/proxy_response_reader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/common.mr0103s/proxy_http_syntax.h"

namespace ovkproduct {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// How the start of a head shows itself: as the opening of a status line, "HTTP/1.x SSS" (a status of 100
// or more) and a space or the line's end; as something else; or not yet (too short to tell).
enum class opening { no, not_yet, yes };

opening status_line_opening(std::string_view text) {
    constexpr std::string_view shape = "HTTP/1.d ddd ";
    const std::size_t n = std::min(text.size(), shape.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        bool fits = c == shape[i];
        if (shape[i] == 'd') fits = is_digit(c) && (i != 9 || c != '0');
        if (i + 1 == shape.size()) fits = c == ' ' || c == '\r' || c == '\n';
        if (!fits) return opening::no;
    }
    return n == shape.size() ? opening::yes : opening::not_yet;
}

// The status code of a head that opens with a status line, and whether its version is 1.0; false for
// anything else.
bool parse_status_line(std::string_view head, int& status, bool& http10) {
    if (status_line_opening(head) != opening::yes) return false;
    status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    http10 = head[7] == '0';
    return true;
}

}  // namespace

void proxy_response_reader::expect(std::string_view method, bool upgrade) {
    request r;
    r.head = method == "HEAD";
    r.connect = method == "CONNECT";
    r.upgrade = upgrade;
    m_requests.push_back(r);
}

proxy_response_reader::result proxy_response_reader::next(const unsigned char* data, std::size_t len) {
    result r;
    switch (m_state) {
        case state::head:
            return _take_head(data, len);
        case state::tunnel:
            r.what = kind::tunnel;
            r.consumed = len;
            return r;
        case state::failed:
            return _fail(len);
        case state::stray:
            return _stray(len);
        default:
            return _take_body(data, len);
    }
}

proxy_response_reader::result proxy_response_reader::_take_head(const unsigned char* data, std::size_t len) {
    result r;
    if (m_head.text().empty()) {
        // Empty lines may come before a head (some servers end a body with one); its first byte then
        // says whether an answer begins at all. Nothing of an answer begins where nothing was asked, not
        // even an empty line, which would otherwise reach the browser ahead of another host's answer.
        const std::size_t blank = static_cast<std::size_t>(
            std::find_if(data, data + len, [](unsigned char c) { return c != '\r' && c != '\n'; }) - data);
        if (len != 0 && (m_requests.empty() || (blank < len && data[blank] != 'H'))) return _stray(len);
    }
    const proxy_http_head::progress p = m_head.gather(data, len, head_limit);
    const opening o = status_line_opening(m_head.text());
    if (m_opening_unproven) {
        // Past a complete answer, bytes that do not open a status line are past its framing too, however
        // they are split: they are stray once they show it, and held back until they show either.
        if (o == opening::no) return _stray(len);
        if (o == opening::not_yet) {
            r.consumed = p.consumed;
            return r;
        }
        m_opening_unproven = false;
    }
    switch (p.what) {
        case proxy_http_head::status::more:
            // What does not start like a status line is refused at once, not gathered up to the limit.
            if (o == opening::no) return _fail(len);
            m_answer_started = m_answer_started || !m_head.text().empty();
            r.consumed = p.consumed;
            return r;
        case proxy_http_head::status::done:
            m_answer_started = true;
            return _frame(p.consumed);
        default:
            return _fail(len);
    }
}

proxy_response_reader::result proxy_response_reader::_frame(std::size_t consumed) {
    result r;
    r.consumed = consumed;
    bool http10 = false;
    if (!m_head.parse() || !parse_status_line(m_head.text(), r.status, http10)) return _fail(consumed);
    const request& asked = m_requests.front();
    r.what = kind::head;
    if (r.status < 200) {
        if (r.status != 101) {
            m_head.clear();
            r.what = kind::interim;
            return r;
        }
        if (!asked.upgrade) return _fail(consumed);
    }
    if (r.status == 101 || (asked.connect && r.status < 300)) {
        r.tunnel = true;
        _complete(r);
        m_state = state::tunnel;
        return r;
    }
    r.close =
        m_head.has_token("Connection", "close") || (http10 && !m_head.has_token("Connection", "keep-alive"));
    const std::vector<std::string_view> codings = m_head.codings();
    const std::size_t lengths = m_head.count("Content-Length");
    if (asked.head || r.status == 204 || r.status == 304) {
        _complete(r);
    } else if (!codings.empty()) {
        // The length is given by the last coding when it is chunked, else by the origin's close.
        const bool chunked = http_syntax::iequals(codings.back(), "chunked");
        m_state = chunked ? state::body_chunked : state::body_close;
        m_chunked.reset();
        r.close = r.close || !chunked || lengths > 0;
    } else if (lengths > 0) {
        std::optional<std::uint64_t> length;
        if (!m_head.content_length(length)) return _fail(consumed);
        m_remaining = *length;
        m_state = state::body_length;
        if (m_remaining == 0) _complete(r);
    } else {
        m_state = state::body_close;
        r.close = true;
    }
    m_head.clear();
    return r;
}

proxy_response_reader::result proxy_response_reader::_take_body(const unsigned char* data, std::size_t len) {
    result r;
    r.what = kind::body;
    switch (m_state) {
        case state::body_length:
            r.consumed = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, len));
            m_remaining -= r.consumed;
            if (m_remaining == 0) _complete(r);
            return r;
        case state::body_chunked: {
            const proxy_chunked_body::step s = m_chunked.take(data, len);
            if (s.what == proxy_chunked_body::status::malformed) return _fail(len);
            r.consumed = s.consumed;
            if (s.what == proxy_chunked_body::status::done) _complete(r);
            return r;
        }
        default:
            r.consumed = len;
            return r;
    }
}

proxy_response_reader::result proxy_response_reader::end_of_stream() {
    result r;
    if (m_state == state::body_close) {
        r.what = kind::body;
        r.close = true;
        _complete(r);
        return r;
    }
    if (m_state == state::tunnel || idle() || (stray() && m_requests.empty())) return r;
    if (m_state == state::failed) return _fail(0);
    const bool started = m_answer_started;
    r = _fail(0);
    r.status = started ? 0 : 502;
    return r;
}

void proxy_response_reader::_complete(result& r) {
    r.complete = true;
    m_requests.pop_front();
    m_state = state::head;
    m_answer_started = false;
    m_opening_unproven = true;
    m_head.clear();
}

proxy_response_reader::result proxy_response_reader::_stray(std::size_t consumed) {
    m_state = state::stray;
    result r;
    r.what = kind::stray;
    r.consumed = consumed;
    return r;
}

proxy_response_reader::result proxy_response_reader::_fail(std::size_t consumed) {
    m_state = state::failed;
    m_head.clear();
    result r;
    r.what = kind::error;
    r.consumed = consumed;
    return r;
}

}  // namespace ovkproduct
