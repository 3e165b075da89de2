// Head gathering and field lines: line ends, folds and the checks that keep the proxy and its peers
// reading the same head the same way.
#include "common/common.mr0103s/proxy_http_head.h"

#include <algorithm>

#include "common/common.mr0103s/proxy_http_syntax.h"

namespace ovkproduct {

using http_syntax::iequals;
using http_syntax::is_space;

// Appends bytes to m_text one at a time. m_cr and m_line_empty carry over between calls, so a CR
// at the end of one read still pairs with an LF at the start of the next. The head ends at an LF
// whose line held nothing else. For "GET / HTTP/1.1\r\n\r\n", the second LF finds m_line_empty set
// and returns done with consumed = its index + 1.
proxy_http_head::progress proxy_http_head::gather(const unsigned char* data, std::size_t len,
                                                  std::size_t limit) {
    progress p;
    std::size_t i = 0;
    // CR and LF bytes are dropped only before the head's first kept byte; once the head has begun,
    // they are line ends.
    if (m_text.empty() && !m_cr) {
        while (i < len && (data[i] == '\r' || data[i] == '\n')) ++i;
    }
    for (; i < len; ++i) {
        // The limit is tested before each byte is appended, so m_text never exceeds limit. With
        // limit 8192, the 8193rd byte is refused, and consumed stops before it.
        if (m_text.size() >= limit) {
            p.what = status::too_long;
            p.consumed = i;
            return p;
        }
        const unsigned char c = data[i];
        m_text.push_back(static_cast<char>(c));
        // A CR must be followed at once by an LF, even across reads. The offending byte is already
        // in m_text but is not counted in consumed.
        if (m_cr && c != '\n') {
            p.what = status::malformed;
            p.consumed = i;
            return p;
        }
        m_cr = c == '\r';
        // A CR leaves m_line_empty untouched, so "\r\n" and a bare "\n" end a line alike.
        if (m_cr) continue;
        if (c == '\n') {
            if (m_line_empty) {
                p.what = status::done;
                p.consumed = i + 1;
                return p;
            }
            m_line_empty = true;
        } else {
            m_line_empty = false;
        }
    }
    // Every byte went into the head, so the status stays more.
    p.consumed = len;
    return p;
}

// Splits m_text at each LF and drops one trailing CR per line. The first line becomes the start
// line, and each later line goes to _add_line until the first empty line.
bool proxy_http_head::parse() {
    m_fields.clear();
    m_start_line.clear();
    std::string_view text(m_text);
    bool first = true;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // An empty line ends the head, which is valid only when a start line came before it.
        if (line.empty()) return !first;
        if (first) {
            m_start_line.assign(line);
            first = false;
        } else if (!_add_line(line)) {
            return false;
        }
    }
    // The text ran out without its empty line, so the head is incomplete.
    return false;
}

bool proxy_http_head::_add_line(std::string_view line) {
    // Any control byte other than space or tab makes the line malformed. The line is never empty
    // here, because parse returns at an empty line, so front() is valid.
    if (!std::all_of(line.begin(), line.end(),
                     [](char c) { return http_syntax::is_field_char(static_cast<unsigned char>(c)); })) {
        return false;
    }
    if (is_space(static_cast<unsigned char>(line.front()))) {
        // An obsolete fold: the line continues the previous field's value.
        if (m_fields.empty()) return false;
        field& f = m_fields.back();
        const std::string_view more = http_syntax::trim(line);
        if (!more.empty()) {
            // A space goes only between non-empty parts. "X: a" then " b" gives "a b", but "X:"
            // then " b" gives "b".
            f.value += f.value.empty() ? "" : " ";
            f.value += more;
        }
        f.line += ' ';
        f.line += more;
        // Lets callers refuse folded fields, as the Host check does.
        f.folded = true;
        return true;
    }
    const std::size_t colon = line.find(':');
    // The name is everything before the first colon and must be a non-empty token, so "Host : x"
    // and ": x" fail. Later colons stay in the value.
    if (colon == std::string_view::npos || !http_syntax::is_token(line.substr(0, colon))) return false;
    field f;
    f.name.assign(line.substr(0, colon));
    f.value.assign(http_syntax::trim(line.substr(colon + 1)));
    f.line.assign(line);
    m_fields.push_back(std::move(f));
    return true;
}

// Also resets the line-end state, so the next gather skips leading empty lines again.
void proxy_http_head::clear() {
    m_text.clear();
    m_cr = false;
    m_line_empty = false;
    m_start_line.clear();
    m_fields.clear();
}

std::size_t proxy_http_head::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(m_fields.begin(), m_fields.end(),
                                                  [&](const field& f) { return iequals(f.name, name); }));
}

const proxy_http_head::field* proxy_http_head::find(std::string_view name) const {
    const auto it =
        std::find_if(m_fields.begin(), m_fields.end(), [&](const field& f) { return iequals(f.name, name); });
    // The pointer stays valid until parse or clear changes m_fields.
    return it == m_fields.end() ? nullptr : &*it;
}

std::vector<std::string_view> proxy_http_head::list(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const field& f : m_fields) {
        if (!iequals(f.name, name)) continue;
        std::string_view rest(f.value);
        while (!rest.empty()) {
            // Splits at every comma, quoted or not. " gzip, ,chunked" yields "gzip" and "chunked".
            // The views point into the fields' values.
            const std::size_t comma = rest.find(',');
            const std::string_view element = http_syntax::trim(rest.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    return out;
}

bool proxy_http_head::has_token(std::string_view name, std::string_view token) const {
    const std::vector<std::string_view> elements = list(name);
    return std::any_of(elements.begin(), elements.end(),
                       [&](std::string_view e) { return iequals(e, token); });
}

bool proxy_http_head::content_length(std::optional<std::uint64_t>& length) const {
    length.reset();
    if (count("Content-Length") == 0) return true;
    const std::vector<std::string_view> values = list("Content-Length");
    // There are Content-Length fields, but all are empty or hold only commas.
    if (values.empty()) return false;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const std::string_view v : values) {
        // Every element must match the first as text, so "5, 5" passes and "5, 05" fails. At most
        // 19 digits keeps the sum below 2^64.
        if (v != values.front() || v.size() > 19 || !std::all_of(v.begin(), v.end(), is_digit)) return false;
    }
    std::uint64_t value = 0;
    for (const char c : values.front()) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // This rejects, for example, 19 nines, which is above 2^63 - 1.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    length = value;
    return true;
}

std::vector<std::string_view> proxy_http_head::codings() const {
    std::vector<std::string_view> out = list("Transfer-Encoding");
    // Cuts parameters, so "chunked;q=1" becomes "chunked".
    for (std::string_view& c : out) c = http_syntax::trim(c.substr(0, c.find(';')));
    return out;
}

}  // namespace ovkproduct
