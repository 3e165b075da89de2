// An absolute http(s) URL taken apart, on Boost.URL's RFC 3986 parser and reference resolution.
#include "common/util/http_url.h"

#include <boost/url.hpp>
// Boost.URL is built into this one translation unit; Debian ships it without a compiled library.
#include <boost/url/src.hpp>

namespace ovkproduct {

namespace {

// The URL's port: its own when it names one (1..65535), else the scheme's.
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

}  // namespace

int http_url::parse(const std::string& text, std::string& error) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        error = "'" + text + "' is not a URL";
        return -1;
    }
    const boost::urls::url_view url = *parsed;
    const boost::urls::scheme scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        error = "'" + text + "' is not an http or https URL";
        return -1;
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        error = "'" + text + "' names no host";
        return -1;
    }
    m_tls = scheme == boost::urls::scheme::https;
    if (!port_of(url, m_tls, m_port)) {
        error = "'" + text + "' names an invalid port";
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
    const auto base = boost::urls::parse_uri(m_text);
    const auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
        error = "invalid Location '" + location + "'";
        return -1;
    }
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *ref, resolved)) {
        error = "invalid Location '" + location + "'";
        return -1;
    }
    resolved.remove_fragment();
    return out.parse(std::string(resolved.buffer()), error);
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
