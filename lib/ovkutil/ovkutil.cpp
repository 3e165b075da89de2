// Address helpers: dotted text of an IPv4 address, the host, port and path parts of a URL, and a URL's text
// without its secrets.
#include "ovkutil/ovkutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <string_view>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkstring/ovkstring.h"
#include "platform/linux_process.h"

namespace ovkcppbase {

namespace {

constexpr std::string_view k_scheme_end = "://";

enum class url_split { ok, no_scheme, no_path };

// Finds where the host starts (behind the first "://") and the "/" that starts the path behind it.
url_split split_url(const std::string& url, std::size_t& host_begin, std::size_t& path_begin) {
    const std::size_t scheme_end = url.find(k_scheme_end);
    if (scheme_end == std::string::npos) return url_split::no_scheme;
    host_begin = scheme_end + k_scheme_end.size();
    path_begin = url.find('/', host_begin);
    return path_begin == std::string::npos ? url_split::no_path : url_split::ok;
}

}  // namespace

int ovkutil::ipaddr_convert(std::uint32_t addr, std::string& out) {
    in_addr in{};
    in.s_addr = addr;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in, buf, sizeof(buf)) == nullptr) {
        const int err = errno;
        OVK_LOG("inet_ntoa '%u' failed <%d: %s>", addr, err,
                ovkplatform::linux_process::errno_text(err).c_str());
        return -1;
    }
    out = buf;
    return 0;
}

int ovkutil::url_host(const std::string& url, std::string& host) {
    std::size_t host_begin = 0;
    std::size_t path_begin = 0;
    switch (split_url(url, host_begin, path_begin)) {
        case url_split::no_scheme:
            OVK_LOG("strstr '://' in '%s' return NULL", url_without_secrets(url).c_str());
            return -1;
        case url_split::no_path:
            OVK_LOG("strstr '/' in '%s' return NULL", url_without_secrets(url).c_str());
            return -1;
        case url_split::ok:
            break;
    }
    host = url.substr(host_begin, path_begin - host_begin);
    return 0;
}

int ovkutil::url_port(const std::string& url, std::uint16_t& port) {
    std::string host;
    if (url_host(url, host) != 0) {
        OVK_LOG("ovkutil::url_host failed");
        return -1;
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = static_cast<std::uint16_t>(ovkstring::to_int(std::string_view(host).substr(colon + 1)));
    } else {
        // Only the URL's own scheme decides; an "https://" further on (in a query) does not.
        port = url.starts_with("https://") ? 443 : 80;
    }
    return 0;
}

int ovkutil::url_path(const std::string& url, std::string& path) {
    std::size_t host_begin = 0;
    std::size_t path_begin = 0;
    switch (split_url(url, host_begin, path_begin)) {
        case url_split::no_scheme:
            OVK_LOG("strstr '://' in '%s' return NULL", url_without_secrets(url).c_str());
            return -1;
        case url_split::no_path:
            OVK_LOG("strstr '/' in '%s' return NULL", url_without_secrets(url).c_str());
            return -1;
        case url_split::ok:
            break;
    }
    path = url.substr(path_begin);
    return 0;
}

bool ovkutil::is_http_url(const std::string& s) {
    static constexpr std::string_view k_http = "http://";
    return s.size() > k_http.size() && s.starts_with(k_http);
}

std::string ovkutil::url_without_secrets(std::string_view url) {
    // The query and the fragment go first: what follows them is never looked at.
    const std::string_view rest = url.substr(0, url.find_first_of("?#"));
    // The authority follows "scheme://" or a leading "//"; without either the first segment stands in
    // its place, so that a mistyped "user:password@host/..." loses its password all the same.
    std::size_t authority = 0;
    const std::size_t scheme_end = rest.find(k_scheme_end);
    if (scheme_end != std::string_view::npos && rest.find('/') == scheme_end + 1) {
        authority = scheme_end + k_scheme_end.size();
    } else if (rest.starts_with("//")) {
        authority = 2;
    }
    const std::string_view named = rest.substr(authority, rest.find('/', authority) - authority);
    const std::size_t at = named.rfind('@');
    std::string out(rest.substr(0, authority));
    out.append(at == std::string_view::npos ? rest.substr(authority) : rest.substr(authority + at + 1));
    return out;
}

}  // namespace ovkcppbase
