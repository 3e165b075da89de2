// The GET request the HTTP client modules send: request line, Host and User-Agent fields, no body.
#pragma once

#include <string>

namespace ovkproduct {

class http_get_request {
  public:
    http_get_request() = delete;

    // "GET <target> HTTP/1.1", Host, User-Agent "Boost.Beast/351" and the empty line. Empty when the
    // target or the host field holds a blank or a control character, which would end the request line or
    // the field early and let a URL inject fields of its own.
    static std::string text(const std::string& host_field, const std::string& target);
};

}  // namespace ovkproduct
