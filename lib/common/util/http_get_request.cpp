// The GET request the HTTP client modules send.
#include "common/util/http_get_request.h"

#include <algorithm>

namespace ovkproduct {

namespace {

bool is_token_text(const std::string& s) {
    // True only for non-empty text. The cast to unsigned char lets bytes of 0x80 and above, such
    // as raw UTF-8, pass instead of turning negative and being caught by the test.
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

}  // namespace

std::string http_get_request::text(const std::string& host_field, const std::string& target) {
    // An empty result is the only refusal signal, so callers must check for it before sending.
    if (!is_token_text(host_field) || !is_token_text(target)) return {};
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_field + "\r\nUser-Agent: Boost.Beast/351\r\n\r\n";
}

}  // namespace ovkproduct
