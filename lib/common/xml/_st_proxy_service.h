// The user's proxy settings as the configuration file and the settings page exchange them: mode, local
// listen address and port, next proxy's address and port, and the two protocol choices.
#pragma once

#include <cstdint>
#include <string>

namespace ovkproduct {

struct _st_proxy_service {
    // Entries of the settings page's protocol lists ("HTTP/HTTPS" only); a protocol index is below it.
    static constexpr std::int32_t protocol_count = 1;

    // 1 single-level proxy, 2 multi-level proxy.
    std::int32_t mode = 1;
    // Index in the settings page's protocol list of the local side; its only entry "HTTP/HTTPS" is 0.
    std::int32_t local_protocol = 0;
    // Local listen address, dotted IPv4 text.
    std::string local_ipaddr = "127.0.0.1";
    std::uint16_t local_port = 39191;
    // The same index for the next proxy's side.
    std::int32_t remote_protocol = 0;
    // The next proxy, used in multi-level mode.
    std::string remote_ipaddr = "127.0.0.1";
    std::uint16_t remote_port = 80;
};

}  // namespace ovkproduct
