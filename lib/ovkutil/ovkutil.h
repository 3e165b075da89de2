// Address helpers: dotted text of an IPv4 address, the host, port and path parts of a URL, and a URL's text
// without its secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovkcppbase {

class ovkutil {
  public:
    // out := dotted text of addr, whose first octet is its lowest-addressed byte (network order).
    static int ipaddr_convert(std::uint32_t addr, std::string& out);
    // host := the text between "://" and the next "/" (port and user part included).
    static int url_host(const std::string& url, std::string& host);
    // port := the number behind the host's first ":", else 443 for an "https://" URL and 80 otherwise.
    static int url_port(const std::string& url, std::uint16_t& port);
    // path := everything from the first "/" behind "://" on, query and fragment included.
    static int url_path(const std::string& url, std::string& path);
    // True for "http://" followed by at least one character (case-sensitive).
    static bool is_http_url(const std::string& s);
    // A URL or reference as a log line or an error text may carry it: scheme, host, port and path, without
    // user-info, query or fragment. Any text is accepted; a relative reference keeps its path.
    static std::string url_without_secrets(std::string_view url);
};

}  // namespace ovkcppbase
