// An HTTP parser of the transport: Beast's parser of a request or a response with the given body, whose
// trailer is held to the head's limit. Beast bounds the head (header_limit) but takes any trailer, and its
// fields container throws for a field of 64 KiB; here a trailer over the limit fails the read instead
// (ovkhttperror::trailer_too_large). The bytes of a trailer that has not ended yet are bounded by the read
// buffer (ovkreadbuffer).
#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "ovksockhttp/ovkhttperror.h"

namespace ovkcppnet {

template <bool isRequest, class Body>
class ovkhttpparser : public boost::beast::http::parser<isRequest, Body> {
  public:
    // limit: the bytes the head may have, and the trailer's fields.
    explicit ovkhttpparser(std::uint32_t limit) : m_limit(limit) { this->header_limit(limit); }

  private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (this->is_header_done()) {
            // The field as it came: name, colon and space, value, line end.
            m_trailer_bytes += name_string.size() + value.size() + 4;
            if (m_trailer_bytes > m_limit) {
                ec = ovkhttperror::trailer_too_large;
                return;
            }
        }
        this->get().insert(name, name_string, value);
    }

    std::uint32_t m_limit;
    std::size_t m_trailer_bytes = 0;
};

}  // namespace ovkcppnet
