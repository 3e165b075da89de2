// The read buffer of an HTTP parser: Beast's flat buffer that counts the bytes its parser has taken, so
// that the pieces of a message's framing (the head, each chunk-size line, the trailer) are measured from
// their first byte however the bytes arrived: Beast keeps only what the parser has not taken yet, and
// takes a head's lines as they end. Measures a piece when the parser ends it (the parser checks it), and
// refuses to read on once the piece that has not ended is past the limit already: Beast's reads ask the
// buffer's max_size before each read, and get its size then, so the read fails with
// http::error::buffer_overflow (waiting_error says which limit). Below the limit a read still takes a
// body's worth at once.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

namespace ovkcppnet {

class ovkreadbuffer : public boost::beast::flat_buffer {
  public:
    // limit: the bytes of a head, of a chunk-size line (its line end included) and of a trailer's field
    // lines.
    explicit ovkreadbuffer(std::size_t limit) : m_limit(limit) {}

    // Hide flat_buffer's: Beast's reads take the buffer by its own type.
    std::size_t max_size() const noexcept {
        return _unfinished_error() ? size() : boost::beast::flat_buffer::max_size();
    }
    void consume(std::size_t n) noexcept {
        boost::beast::flat_buffer::consume(n);
        m_taken += n;
    }

    // A message's head begins with the next byte the parser takes; the parser has ended it.
    void head_begins() noexcept {
        m_head_start = m_taken;
        m_in_head = true;
    }
    void head_ended() noexcept { m_in_head = false; }

    // During a parse of the waiting bytes, the pieces the parser has just ended. The head: its bytes up to
    // and with the empty line. The chunk-size line whose extensions (as the parser saw them, in the waiting
    // bytes) are given: its bytes with its line end. After the last chunk's line so given: the trailer's
    // field lines, up to the empty line that ends them.
    std::size_t head_size() const noexcept;
    std::size_t chunk_line_size(std::string_view extensions) const noexcept;
    std::size_t trailer_size(std::string_view extensions) const noexcept;

    // After a read that failed for the limit: the head's, the chunk-size line's or the trailer's failure.
    boost::system::error_code waiting_error() const noexcept;

  private:
    std::string_view _waiting() const noexcept;
    // The failure of the piece that the waiting bytes have begun and not ended when its bytes so far are
    // past the limit already (it can only end past it); none otherwise.
    boost::system::error_code _unfinished_error() const noexcept;

    std::size_t m_limit;
    std::size_t m_taken = 0;
    std::size_t m_head_start = 0;
    bool m_in_head = false;
};

}  // namespace ovkcppnet
