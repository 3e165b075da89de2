// Request stream reading for the single-level proxy: head gathering, strict head checks, routing and body
// framing.
#include "common/common.mr0103s/proxy_request_reader.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <ostream>  // before beast's status header, which streams without including it
#include <vector>

#include "common/common.mr0103s/proxy_http_syntax.h"

namespace ovkproduct {

namespace http = boost::beast::http;

using http_syntax::iequals;

namespace {

// Why a request is refused: in the proxy's words, never with any of the request's own text.
constexpr char k_malformed_head[] = "malformed request head";
static_assert(proxy_request_reader::head_limit == 8192, "the text below names the limit");
constexpr char k_head_too_long[] = "request head over 8192 bytes";

bool idempotent(std::string_view method) {
    for (const std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (method == m) return true;
    }
    return false;
}

struct request_line {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    bool http10 = false;
};

// "METHOD target HTTP/1.x", one space between the parts; false for anything else.
bool parse_request_line(std::string_view line, request_line& out) {
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = line.substr(sp2 + 1);
    const std::string_view version = out.version;
    const bool visible = std::all_of(out.target.begin(), out.target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!http_syntax::is_token(out.method) || out.target.empty() || !visible) return false;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    out.http10 = version[7] == '0';
    return true;
}

// An absolute-form target ("http://host:port/path?query#frag", scheme already checked) as an origin
// asks for it: path and query only, "/" for an empty path, "*" for an OPTIONS with neither path nor query.
std::string origin_form(std::string_view method, std::string_view target) {
    std::string_view rest = target.substr(7);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t start = rest.find_first_of("/?");
    const std::string_view path = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    if (path.empty()) return method == "OPTIONS" ? "*" : "/";
    return path.front() == '?' ? "/" + std::string(path) : std::string(path);
}

// RFC 3986 unreserved and sub-delims characters: what a host name or a user-info holds besides
// percent-encoded octets (and, in a user-info, ":").
bool is_uri_plain(char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// s holds only plain characters, percent-encoded octets and the characters of also.
bool is_uri_text(std::string_view s, std::string_view also) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || http_syntax::hex_value(static_cast<unsigned char>(s[i + 1])) < 0 ||
                http_syntax::hex_value(static_cast<unsigned char>(s[i + 2])) < 0) {
                return false;
            }
            i += 2;
        } else if (!is_uri_plain(s[i]) && also.find(s[i]) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool proxy_request_reader::split_authority(std::string_view authority, std::uint16_t default_port,
                                           std::string& host, std::uint16_t& port) {
    std::string_view name;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        name = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
            has_port = true;
        }
        if (name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    } else {
        const std::size_t colon = authority.find(':');
        name = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        // A name with anything else in it ("@", a backslash, "?", ...) may name one host to this proxy and
        // another to the client or the origin.
        if (!is_uri_text(name, "")) return false;
    }
    if (name.empty()) return false;
    std::uint32_t value = default_port;
    if (has_port) {
        if (port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        value = 0;
        for (char c : port_text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value < 1 || value > 65535) return false;
    }
    host.assign(name);
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string proxy_request_reader::error_response(int status, const std::string& why) {
    const auto code = static_cast<http::status>(status);
    const std::string reason(http::obsolete_reason(code));
    const std::string body = reason + "\n" + (why.empty() ? "" : why + "\n");
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

proxy_request_reader::result proxy_request_reader::next(const unsigned char* data, std::size_t len) {
    result r;
    switch (m_state) {
        case state::head:
        case state::upgrade:
            return _take_head(data, len);
        case state::tunnel:
            r.what = kind::tunnel;
            r.consumed = len;
            return r;
        case state::failed:
            return _fail(m_status, m_why, len);
        default:
            return _take_body(data, len);
    }
}

proxy_request_reader::result proxy_request_reader::_take_head(const unsigned char* data, std::size_t len) {
    result r;
    // Empty lines before a request line are skipped (some clients end a body with an extra CRLF).
    const proxy_http_head::progress p = m_head.gather(data, len, head_limit);
    if (p.what == proxy_http_head::status::done) return _route(p.consumed);
    if (p.what == proxy_http_head::status::malformed) return _fail(400, k_malformed_head, len);
    // A request starts with a method token: anything else (a TLS handshake sent to the proxy port, say)
    // is refused at once instead of being waited on until the head limit.
    const std::string& text = m_head.text();
    const std::string_view method = std::string_view(text).substr(0, text.find(' '));
    if (!std::all_of(method.begin(), method.end(),
                     [](char c) { return http_syntax::is_token_char(static_cast<unsigned char>(c)); })) {
        return _fail(400, "not an HTTP request", len);
    }
    if (p.what == proxy_http_head::status::too_long) return _fail(431, k_head_too_long, len);
    r.consumed = p.consumed;
    return r;
}

proxy_request_reader::result proxy_request_reader::_route(std::size_t consumed) {
    result r;
    request_line line;
    if (!m_head.parse()) return _fail(400, k_malformed_head, consumed);
    if (!parse_request_line(m_head.start_line(), line)) return _fail(400, "malformed request line", consumed);
    // Two Host fields, or one folded over lines, leave the origin guessing which host is meant.
    const proxy_http_head::field* host = m_head.find("Host");
    if (host != nullptr && (host->folded || m_head.count("Host") > 1))
        return _fail(400, "more than one Host field, or a folded one", consumed);
    r.method.assign(line.method);
    r.connect = line.method == "CONNECT";
    std::string authority;
    r.upgrade = !line.http10 && m_head.count("Upgrade") > 0 && m_head.has_token("Connection", "upgrade");
    m_upgrade = r.upgrade && !r.connect;
    if (!_target(line.target, r, authority))
        return _fail(400, "no valid host and port to connect to", consumed);
    if (!_framing(line.http10)) return _fail(400, "the length of the request's body is ambiguous", consumed);
    // An origin serves by path: an absolute-form target goes on in origin form, the host in Host.
    const std::string start_line = authority.empty() ? m_head.start_line()
                                                     : std::string(line.method) + " " +
                                                           origin_form(line.method, line.target) + " " +
                                                           std::string(line.version);
    r.head = _forwarded_head(start_line, authority);
    r.repeatable = !r.upgrade && m_state == state::head && idempotent(line.method);
    r.what = kind::head;
    r.consumed = consumed;
    if (r.connect) m_state = state::tunnel;
    m_head.clear();
    return r;
}

bool proxy_request_reader::_target(std::string_view target, result& r, std::string& authority) const {
    if (r.connect) return split_authority(target, 443, r.host, r.port);
    if (target.size() > 7 && iequals(target.substr(0, 7), "http://")) {
        std::string_view named = target.substr(7);
        named = named.substr(0, named.find_first_of("/?#"));
        // The user-info is dropped; one that is not plainly a user-info (a backslash, a second "@") leaves
        // the host in doubt.
        const std::size_t at = named.find('@');
        if (at != std::string_view::npos) {
            if (!is_uri_text(named.substr(0, at), ":")) return false;
            named = named.substr(at + 1);
        }
        // An empty port is the scheme's default; the origin is told the authority without it.
        if (named.ends_with(':')) named.remove_suffix(1);
        authority.assign(named);
        return split_authority(named, 80, r.host, r.port);
    }
    if (target.find("://") != std::string_view::npos) return false;
    const proxy_http_head::field* host = m_head.find("Host");
    return host != nullptr && split_authority(host->value, 80, r.host, r.port);
}

bool proxy_request_reader::_framing(bool http10) {
    const std::vector<std::string_view> codings = m_head.codings();
    std::optional<std::uint64_t> length;
    if (!m_head.content_length(length)) return false;
    if (m_head.count("Transfer-Encoding") > 0) {
        // Only a chunked final coding tells where the body ends; HTTP/1.0 has no transfer codings, and a
        // length beside them is a smuggling attempt or a broken client.
        const auto chunked = std::count_if(codings.begin(), codings.end(),
                                           [](std::string_view c) { return iequals(c, "chunked"); });
        if (http10 || length || codings.empty() || chunked != 1 || !iequals(codings.back(), "chunked"))
            return false;
        m_state = state::body_chunked;
        m_chunked.reset();
    } else if (length && *length > 0) {
        m_state = state::body_length;
        m_remaining = *length;
    } else {
        m_state = _after_request();
    }
    return true;
}

std::string proxy_request_reader::_forwarded_head(std::string_view start_line,
                                                  std::string_view authority) const {
    std::string out;
    out.reserve(m_head.text().size() + authority.size() + 8);
    out.append(start_line).append("\r\n");
    // An absolute-form target names the host the proxy connects to; the origin learns it from Host.
    const bool set_host = !authority.empty();
    if (set_host && m_head.find("Host") == nullptr) out.append("Host: ").append(authority).append("\r\n");
    for (const proxy_http_head::field& f : m_head.fields()) {
        if (iequals(f.name, "Proxy-Authorization")) continue;
        if (set_host && iequals(f.name, "Host")) {
            out.append(f.name).append(": ").append(authority).append("\r\n");
        } else {
            out.append(f.line).append("\r\n");
        }
    }
    out.append("\r\n");
    return out;
}

proxy_request_reader::result proxy_request_reader::_take_body(const unsigned char* data, std::size_t len) {
    result r;
    r.what = kind::body;
    if (m_state == state::body_length) {
        r.consumed = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, len));
        m_remaining -= r.consumed;
        if (m_remaining == 0) m_state = _after_request();
        return r;
    }
    const proxy_chunked_body::step s = m_chunked.take(data, len);
    if (s.what == proxy_chunked_body::status::malformed) return _fail(400, "malformed chunked body", len);
    if (s.what == proxy_chunked_body::status::done) m_state = _after_request();
    r.consumed = s.consumed;
    return r;
}

proxy_request_reader::result proxy_request_reader::_fail(int status, const char* why, std::size_t consumed) {
    m_state = state::failed;
    m_status = status;
    m_why = why;
    m_head.clear();
    result r;
    r.what = kind::error;
    r.status = status;
    r.why = why;
    r.consumed = consumed;
    return r;
}

}  // namespace ovkproduct
