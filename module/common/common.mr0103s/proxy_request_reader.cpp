// Request stream reading for the single-level proxy: head gathering, routing and body framing.
#include "common/common.mr0103s/proxy_request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>

namespace ovkproduct {

namespace http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token_char(unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
        if (name.find_first_of(" \t[]@/") != std::string_view::npos) return false;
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

std::string proxy_request_reader::error_response(int status) {
    const auto code = static_cast<http::status>(status);
    const std::string reason(http::obsolete_reason(code));
    const std::string body = reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

proxy_request_reader::result proxy_request_reader::next(const unsigned char* data, std::size_t len) {
    result r;
    switch (m_state) {
        case state::head:
            return _take_head(data, len);
        case state::tunnel:
            r.what = kind::tunnel;
            r.consumed = len;
            return r;
        case state::body_length: {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, len));
            m_remaining -= n;
            if (m_remaining == 0) m_state = state::head;
            r.what = kind::body;
            r.consumed = n;
            return r;
        }
        case state::body_chunked:
            r.what = kind::body;
            r.consumed = _take_chunked(data, len);
            return r;
    }
    return r;
}

proxy_request_reader::result proxy_request_reader::_take_head(const unsigned char* data, std::size_t len) {
    result r;
    std::size_t skipped = 0;
    // Empty lines before a request line are tolerated (some clients end a body with an extra CRLF).
    if (m_head.empty()) {
        while (skipped < len && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
    }
    // A request starts with a method token: anything else (a TLS handshake sent to the proxy port, say)
    // is refused at once instead of being waited on until the head limit.
    if (m_head.find(' ') == std::string::npos) {
        for (std::size_t i = skipped; i < len && data[i] != ' '; ++i) {
            if (!is_token_char(data[i])) {
                m_head.clear();
                r.what = kind::error;
                r.status = 400;
                r.consumed = len;
                return r;
            }
        }
    }
    const std::size_t before = m_head.size();
    const std::size_t room = head_limit - before;
    const std::size_t take = std::min(len - skipped, room);
    m_head.append(reinterpret_cast<const char*>(data + skipped), take);
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::size_t end = m_head.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (m_head.size() >= head_limit) {
            r.what = kind::error;
            r.status = 431;
            r.consumed = len;
            return r;
        }
        r.what = kind::need_more;
        r.consumed = skipped + take;
        return r;
    }
    const std::size_t head_len = end + 4;
    const std::size_t used = skipped + (head_len - before);
    m_head.resize(head_len);
    return _route(used);
}

proxy_request_reader::result proxy_request_reader::_route(std::size_t consumed) {
    result r;
    r.consumed = consumed;
    r.what = kind::error;
    r.status = 400;
    const std::string head = std::move(m_head);
    m_head.clear();

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(head_limit));
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) {
        if (ec == http::error::header_limit) r.status = 431;
        return r;
    }
    const auto& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    r.method.assign(req.method_string().data(), req.method_string().size());
    r.connect = req.method() == http::verb::connect;
    if (r.connect) {
        if (!split_authority(target, 443, r.host, r.port)) return r;
    } else if (target.size() > 7 && iequals(target.substr(0, 7), "http://")) {
        std::string_view authority = target.substr(7);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority = authority.substr(at + 1);
        if (!split_authority(authority, 80, r.host, r.port)) return r;
    } else if (target.find("://") != std::string_view::npos) {
        return r;
    } else {
        const auto host = req.find(http::field::host);
        if (host == req.end()) return r;
        if (!split_authority(std::string_view(host->value().data(), host->value().size()), 80, r.host, r.port)) {
            return r;
        }
    }
    r.upgrade = parser.upgrade();
    r.head = _strip_proxy_authorization(head);
    r.what = kind::head;
    r.status = 0;

    if (r.connect || r.upgrade) {
        m_state = state::tunnel;
    } else if (parser.chunked()) {
        m_state = state::body_chunked;
        m_chunk = chunk::size;
        m_remaining = 0;
        m_chunk_size_seen = false;
    } else if (parser.content_length() && *parser.content_length() > 0) {
        m_state = state::body_length;
        m_remaining = *parser.content_length();
    } else {
        m_state = state::head;
    }
    return r;
}

std::size_t proxy_request_reader::_take_chunked(const unsigned char* data, std::size_t len) {
    std::size_t i = 0;
    while (i < len) {
        const unsigned char c = data[i];
        switch (m_chunk) {
            case chunk::size: {
                const int v = hex_value(c);
                if (v >= 0) {
                    if (m_remaining > (UINT64_MAX >> 4)) {
                        // Not a chunk size any peer sends: stop framing and relay the rest untouched.
                        m_state = state::tunnel;
                        return len;
                    }
                    m_remaining = (m_remaining << 4) | static_cast<std::uint64_t>(v);
                    m_chunk_size_seen = true;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    m_chunk = chunk::ext;
                } else if (c == '\r' && m_chunk_size_seen) {
                    m_chunk = chunk::size_lf;
                } else {
                    m_state = state::tunnel;
                    return len;
                }
                ++i;
                break;
            }
            case chunk::ext:
                if (c == '\r') m_chunk = chunk::size_lf;
                ++i;
                break;
            case chunk::size_lf:
                if (c != '\n') {
                    m_state = state::tunnel;
                    return len;
                }
                ++i;
                m_chunk = m_remaining == 0 ? chunk::trailer_start : chunk::data;
                break;
            case chunk::data: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, len - i));
                i += n;
                m_remaining -= n;
                if (m_remaining == 0) m_chunk = chunk::data_cr;
                break;
            }
            case chunk::data_cr:
            case chunk::data_lf:
                if (c != (m_chunk == chunk::data_cr ? '\r' : '\n')) {
                    m_state = state::tunnel;
                    return len;
                }
                ++i;
                if (m_chunk == chunk::data_cr) {
                    m_chunk = chunk::data_lf;
                } else {
                    m_chunk = chunk::size;
                    m_chunk_size_seen = false;
                }
                break;
            case chunk::trailer_start:
                m_chunk = c == '\r' ? chunk::final_lf : chunk::trailer_line;
                ++i;
                break;
            case chunk::trailer_line:
                if (c == '\n') m_chunk = chunk::trailer_start;
                ++i;
                break;
            case chunk::final_lf:
                ++i;
                if (c != '\n') {
                    m_state = state::tunnel;
                    return len;
                }
                m_state = state::head;
                return i;
        }
    }
    return i;
}

std::string proxy_request_reader::_strip_proxy_authorization(std::string_view head) {
    std::string out;
    out.reserve(head.size());
    bool dropping = false;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        eol = eol == std::string_view::npos ? head.size() : eol + 2;
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol;
        const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
        if (!continuation) {
            const std::size_t colon = line.find(':');
            dropping = colon != std::string_view::npos && iequals(line.substr(0, colon), "proxy-authorization");
        }
        if (!dropping) out.append(line);
    }
    return out;
}

}  // namespace ovkproduct
