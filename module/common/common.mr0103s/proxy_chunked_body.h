// Follows a body sent in the chunked transfer coding, byte by byte and without copying it: finds where the
// body ends and refuses every chunk line, chunk end or trailer that is not well formed, so that the
// proxy and the peer behind it never disagree on where the next message starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovkproduct {

class proxy_chunked_body {
  public:
    enum class status {
        more,       // every byte given belongs to the body, and the body goes on
        done,       // the body ended: consumed stops right after its last byte
        malformed,  // the bytes are not chunked coding; nothing after them can be framed
    };

    struct step {
        status what = status::more;
        // Bytes of the input that belong to the body (for malformed: up to the offending byte).
        std::size_t consumed = 0;
    };

    // Starts following a new body.
    void reset() { *this = proxy_chunked_body(); }
    // Takes the next bytes of the body; the bytes after a done step belong to the next message.
    step take(const unsigned char* data, std::size_t len);

  private:
    enum class part {
        size,            // hex digits of the chunk size
        size_space,      // white space after the size, before an extension or the line end
        ext_name_start,  // after ";", before the extension's name
        ext_name,
        ext_after_name,   // white space after the name
        ext_value_start,  // after "="
        ext_token,
        ext_quoted,
        ext_quoted_pair,
        ext_after_value,
        line_lf,  // CR of the chunk line seen
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer_line,
        trailer_lf,
        final_lf,
    };

    // One byte of a chunk line (size and extensions); false when it cannot be part of one.
    bool _chunk_line(unsigned char c);
    // One byte of the trailer section; false when it cannot be part of one.
    bool _trailer(unsigned char c);

    part m_part = part::size;
    std::uint64_t m_remaining = 0;
    bool m_digits = false;
};

}  // namespace ovkproduct
