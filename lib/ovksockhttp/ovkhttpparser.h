// An HTTP parser of the transport: Beast's parser of a request or a response with the given body, whose
// head, chunk-size lines and trailer are each held to one limit, as many bytes as they have on the
// connection, however they arrived. Beast bounds only the part of a head that it has not taken yet (the
// lines it has taken drop out of its count) and no chunk-size line or trailer at all; its fields container
// would throw for a trailer field of 64 KiB. Here the read buffer (ovkreadbuffer) measures each piece
// when it ends and the read fails past the limit: "header limit exceeded", ovkhttperror's
// chunk_line_too_large, trailer_too_large. A piece that has not ended yet is bounded by the read buffer.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>

#include "ovksockhttp/ovkhttperror.h"
#include "ovksockhttp/ovkreadbuffer.h"

namespace ovkcppnet {

template <bool isRequest, class Body>
class ovkhttpparser : public boost::beast::http::parser<isRequest, Body> {
  public:
    // limit: as the buffer's. buffer: the one this parser reads from, alive as long as the parser; the
    // message's head begins with the next byte it holds for the parser.
    ovkhttpparser(std::uint32_t limit, ovkreadbuffer& buffer) : m_limit(limit), m_buffer(buffer) {
        this->header_limit(limit);
        m_buffer.head_begins();
    }

  private:
    void on_header_impl(boost::beast::error_code& ec) override {
        m_buffer.head_ended();
        ec = {};
        if (m_buffer.head_size() > m_limit) ec = boost::beast::http::error::header_limit;
    }

    // Called once a chunk-size line has ended and, for the last chunk, once its trailer has too.
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override {
        ec = {};
        if (m_buffer.chunk_line_size(extensions) > m_limit) {
            ec = ovkhttperror::chunk_line_too_large;
        } else if (size == 0 && m_buffer.trailer_size(extensions) > m_limit) {
            ec = ovkhttperror::trailer_too_large;
        }
    }

    std::uint32_t m_limit;
    ovkreadbuffer& m_buffer;
};

}  // namespace ovkcppnet
