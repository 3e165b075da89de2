// An absolute http(s) URL taken apart on Boost.URL's RFC 3986 parser; references resolved by RFC 3986
// section 5.2 on the encoded parts, so that no percent-encoded octet is ever decoded on the way.
#include "common/util/http_url.h"

#include <algorithm>
#include <boost/url.hpp>
// Boost.URL is built into this one translation unit; Debian ships it without a compiled library.
#include <boost/url/src.hpp>
#include <cstdio>
#include <optional>
#include <string_view>

#include "ovkstring/ovkstring.h"
#include "ovkutil/ovkutil.h"

namespace ovkproduct {

namespace {

using ovkcppbase::ovkstring;
using ovkcppbase::ovkutil;

// The URL's port: its own when it names one (1..65535), else the scheme's (also for an empty port).
bool port_of(const boost::urls::url_view& url, bool tls, std::uint16_t& port) {
    if (!url.has_port() || url.port().empty()) {
        port = tls ? 443 : 80;
        return true;
    }
    const boost::urls::string_view digits = url.port();
    if (digits.size() > 5) return false;
    unsigned long value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A "\" in the authority: user agents disagree on whether it ends the authority, so the host it names is
// ambiguous.
bool backslash_in_authority(std::string_view text) {
    const std::size_t start = text.find("//");
    if (start == std::string_view::npos) return false;
    const std::string_view authority =
        text.substr(start + 2, text.find_first_of("/?#", start + 2) - start - 2);
    return authority.find('\\') != std::string_view::npos;
}

// Why text is not a URL (or reference) the client can use, with no secret of it.
std::string unusable(std::string_view text, const char* what) {
    const std::string shown = "'" + http_url::shown(text) + "'";
    if (backslash_in_authority(text)) return "'\\' in the authority of " + shown;
    return shown + " " + what;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986's unreserved characters and delimiters (2.2, 2.3), but for "[" and "]", which only an
// authority's IP literal may hold.
bool is_plain_url_char(char c) {
    static constexpr std::string_view marks = "-._~:/?#@!$&'()*+,;=";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(c) != std::string_view::npos;
}

// Where the authority of a reference ends: 0 without one, else the end of what follows its "//" (at its
// start or behind its scheme).
std::size_t authority_end(std::string_view ref) {
    const std::size_t scheme_end = ref.find_first_of(":/?#");
    const std::size_t start =
        scheme_end != std::string_view::npos && ref[scheme_end] == ':' ? scheme_end + 1 : 0;
    if (ref.substr(start, 2) != "//") return 0;
    return std::min(ref.find_first_of("/?#", start + 2), ref.size());
}

// A Location as browsers and curl follow it: each byte outside the URL syntax (controls, space, non-ASCII
// and the other characters RFC 3986 does not allow there) percent-encoded, an "%XX" kept as it is. A "\"
// stays, so the reference is refused: user agents disagree on whether it stands for a "/".
std::string encode_outside_syntax(std::string_view location) {
    const std::size_t authority = authority_end(location);
    bool in_fragment = false;
    std::string out;
    for (std::size_t i = 0; i < location.size(); ++i) {
        const char c = location[i];
        bool keep = is_plain_url_char(c) || c == '\\';
        if (c == '%') {
            keep = i + 2 < location.size() && is_hex_digit(location[i + 1]) && is_hex_digit(location[i + 2]);
        } else if (c == '[' || c == ']') {
            keep = i < authority;
        } else if (c == '#') {
            keep = !in_fragment;
            in_fragment = true;
        }
        if (keep) {
            out += c;
            continue;
        }
        char escaped[4];
        std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out;
}

// RFC 3986 5.2.4: "." and ".." segments removed; a ".." above the root is dropped.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    const auto drop_last_segment = [&out] {
        const std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const std::size_t end = in.find('/', 1);
            out.append(in.substr(0, end));
            in.remove_prefix(std::min(in.size(), end));
        }
    }
    return out;
}

// RFC 3986 5.2.3: a relative path joined to the base's directory.
std::string merge(const boost::urls::url_view& base, std::string_view path) {
    const std::string_view base_path = base.encoded_path();
    if (base.has_authority() && base_path.empty()) return "/" + std::string(path);
    const std::size_t slash = base_path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(base_path.substr(0, slash + 1)) + std::string(path);
}

// The parts of a URL as RFC 3986 5.2.2 builds them, each still percent-encoded.
struct reference_parts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;

    std::string text() const {
        std::string out = scheme + ":";
        if (authority) out += "//" + *authority;
        out += path;
        if (query) out += "?" + *query;
        return out;
    }
};

std::optional<std::string> authority_of(const boost::urls::url_view& u) {
    return u.has_authority() ? std::optional<std::string>(u.encoded_authority()) : std::nullopt;
}

std::optional<std::string> query_of(const boost::urls::url_view& u) {
    return u.has_query() ? std::optional<std::string>(u.encoded_query()) : std::nullopt;
}

// RFC 3986 5.2.2, without the fragment (it is never sent).
reference_parts resolve_parts(const boost::urls::url_view& base, const boost::urls::url_view& ref) {
    reference_parts t;
    t.scheme = ref.has_scheme() ? ref.scheme() : base.scheme();
    if (ref.has_scheme() || ref.has_authority()) {
        t.authority = authority_of(ref);
        t.path = remove_dot_segments(ref.encoded_path());
        t.query = query_of(ref);
        return t;
    }
    t.authority = authority_of(base);
    const std::string_view path = ref.encoded_path();
    if (path.empty()) {
        t.path = base.encoded_path();
        t.query = ref.has_query() ? query_of(ref) : query_of(base);
        return t;
    }
    t.path = remove_dot_segments(path.starts_with('/') ? std::string(path) : merge(base, path));
    t.query = query_of(ref);
    return t;
}

}  // namespace

int http_url::parse(const std::string& text, std::string& error) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        error = unusable(text, "is not a URL");
        return -1;
    }
    const boost::urls::url_view url = *parsed;
    const boost::urls::scheme scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        error = unusable(text, "is not an http or https URL");
        return -1;
    }
    // A percent-encoded name would be looked up decoded but sent encoded in Host: two different hosts.
    if (!url.has_authority() || url.encoded_host().empty() ||
        (url.host_type() == boost::urls::host_type::name &&
         url.encoded_host().find('%') != boost::urls::string_view::npos)) {
        error = unusable(text, "names no usable host");
        return -1;
    }
    m_tls = scheme == boost::urls::scheme::https;
    if (!port_of(url, m_tls, m_port)) {
        error = unusable(text, "names an invalid port");
        return -1;
    }
    m_text = text;
    m_host = url.host_address();
    m_host_text = url.encoded_host();
    m_target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) m_target += "?" + std::string(url.encoded_query());
    return 0;
}

int http_url::resolve(const std::string& location, http_url& out, std::string& error) const {
    const std::string encoded = encode_outside_syntax(location);
    const auto ref = boost::urls::parse_uri_reference(encoded);
    if (!ref) {
        error = "invalid Location: " + unusable(location, "is not a URL reference");
        return -1;
    }
    // This URL parsed before, so it parses again.
    const boost::urls::url_view base = boost::urls::parse_uri(m_text).value();
    return out.parse(resolve_parts(base, *ref).text(), error);
}

std::string http_url::log_text() const {
    return shown(m_text);
}

std::string http_url::shown(std::string_view text) {
    return ovkstring::shortened(ovkutil::url_without_secrets(text), shown_limit);
}

std::string http_url::file_name() const {
    const std::size_t query = m_target.find('?');
    const std::string path = m_target.substr(0, query);
    return path.substr(path.rfind('/') + 1);
}

std::string http_url::host_field(const std::string& host, std::uint16_t port, bool tls) {
    const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    std::string field = ipv6 ? "[" + host + "]" : host;
    if (port != (tls ? 443 : 80)) field += ":" + std::to_string(port);
    return field;
}

}  // namespace ovkproduct
