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

// "HTTP/1.x SSS reason": the status code and whether the version is 1.0; false for anything else.
bool parse_status_line(std::string_view line, int& status, bool& http10) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !is_digit(line[7]) || line[8] != ' ')
        return false;
    if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    http10 = line[7] == '0';
    return status >= 100;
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
    switch (p.what) {
        case proxy_http_head::status::more: {
            // What does not start like a status line is refused at once, not gathered up to the limit.
            const std::string& text = m_head.text();
            const std::size_t n = std::min<std::size_t>(text.size(), 5);
            if (text.compare(0, n, "HTTP/", n) != 0) return _fail(len);
            m_answer_started = m_answer_started || !text.empty();
            r.consumed = p.consumed;
            return r;
        }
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
    if (!m_head.parse() || !parse_status_line(m_head.start_line(), r.status, http10)) return _fail(consumed);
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
