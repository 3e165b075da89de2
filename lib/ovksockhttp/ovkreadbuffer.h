// The read buffer of an HTTP parser: Beast's flat buffer, whose bytes left waiting for the parser are held
// to a limit. The parser takes a body's bytes as they come; what it leaves when it asks for more is an
// unfinished piece of the framing (the head, a chunk-size line, the trailer), which after the head nothing
// in Beast bounds. Beast's reads ask the buffer's max_size before each read: once the waiting bytes reach
// the limit it is their size, so the read fails with http::error::buffer_overflow instead of adding to them
// (waiting_error says what was too large). Below the limit a read still takes a body's worth at once.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace ovkcppnet {

class ovkreadbuffer : public boost::beast::flat_buffer {
  public:
    explicit ovkreadbuffer(std::size_t waiting_limit) : m_waiting_limit(waiting_limit) {}

    // Hides flat_buffer's: Beast's reads take the buffer by its own type.
    std::size_t max_size() const noexcept {
        return size() < m_waiting_limit ? boost::beast::flat_buffer::max_size() : size();
    }
    // After a read that failed for the limit: the trailer when the last chunk's line has come, else the
    // chunk-size line that did not end (ovkhttperror).
    boost::system::error_code waiting_error() const;

  private:
    std::size_t m_waiting_limit;
};

}  // namespace ovkcppnet
