// The chunked transfer coding followed strictly: every line of it must end in CR LF, and extensions must
// be tokens or quoted strings, so that a quoted or bare line end is never mistaken for the body's end.
#include "common/common.mr0103s/proxy_chunked_body.h"

#include <algorithm>

#include "common/common.mr0103s/proxy_http_syntax.h"

namespace ovkproduct {

using http_syntax::is_space;
using http_syntax::is_token_char;

// Works byte by byte, except inside chunk data, which is skipped in one stride. The state lives in
// m_part, m_remaining and m_digits, so a body may be split anywhere across calls. When every byte
// fits and the end is not reached, the result is more with consumed equal to len.
proxy_chunked_body::step proxy_chunked_body::take(const unsigned char* data, std::size_t len) {
    step s;
    std::size_t i = 0;
    while (i < len) {
        if (m_part == part::data) {
            // Skips as much of the current chunk as this input holds. For example, with 10 bytes
            // of the chunk left and 4 bytes of input, n is 4 and 6 remain for the next call. The
            // minimum is taken in 64 bits, so a large m_remaining is not cut short before the
            // comparison.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, len - i));
            i += n;
            m_remaining -= n;
            if (m_remaining == 0) m_part = part::data_cr;
            continue;
        }
        const unsigned char c = data[i];
        bool ok = true;
        switch (m_part) {
            case part::data_cr:
                ok = c == '\r';
                m_part = part::data_lf;
                break;
            case part::data_lf:
                ok = c == '\n';
                m_part = part::size;
                // m_digits is cleared so the next size line needs at least one hex digit.
                // m_remaining is already zero here, because the data ran it down.
                m_digits = false;
                break;
            case part::final_lf:
                if (c == '\n') {
                    s.what = status::done;
                    // consumed includes the final LF, and whatever follows it belongs to the next
                    // message.
                    s.consumed = i + 1;
                    return s;
                }
                ok = false;
                break;
            case part::trailer_start:
            case part::trailer_line:
            case part::trailer_lf:
                ok = _trailer(c);
                break;
            default:
                ok = _chunk_line(c);
                break;
        }
        if (!ok) {
            s.what = status::malformed;
            // consumed stops before the offending byte, which is not counted as part of the body.
            s.consumed = i;
            return s;
        }
        ++i;
    }
    s.consumed = len;
    return s;
}

// Every break in the switch leads to the CR handling after it, which moves to line_lf and returns
// true.
bool proxy_chunked_body::_chunk_line(unsigned char c) {
    const bool line_end = c == '\r';
    switch (m_part) {
        case part::size: {
            const int v = http_syntax::hex_value(c);
            if (v >= 0) {
                // A size that does not fit in 64 bits.
                if (m_remaining > (UINT64_MAX >> 4)) return false;
                m_remaining = (m_remaining << 4) | static_cast<std::uint64_t>(v);
                m_digits = true;
                return true;
            }
            // A non-hex byte before any digit is refused, and that includes the CR of an empty
            // size line.
            if (!m_digits) return false;
            if (line_end) break;
            if (c == ';') {
                m_part = part::ext_name_start;
                return true;
            }
            if (!is_space(c)) return false;
            m_part = part::size_space;
            return true;
        }
        case part::size_space:
        case part::ext_after_name:
        case part::ext_after_value:
            if (line_end) break;
            if (is_space(c)) return true;
            if (c == ';') {
                m_part = part::ext_name_start;
                return true;
            }
            // An equals sign is taken only after an extension name, even across white space. After
            // the size or after a value it is refused.
            if (c != '=' || m_part != part::ext_after_name) return false;
            m_part = part::ext_value_start;
            return true;
        case part::ext_name_start:
            if (is_space(c)) return true;
            if (!is_token_char(c)) return false;
            m_part = part::ext_name;
            return true;
        case part::ext_name:
        case part::ext_token:
            if (line_end) break;
            if (is_token_char(c)) return true;
            if (c == ';') {
                m_part = part::ext_name_start;
                return true;
            }
            if (c == '=' && m_part == part::ext_name) {
                m_part = part::ext_value_start;
                return true;
            }
            if (!is_space(c)) return false;
            // White space after a name may still be followed by an equals sign. After a token
            // value, only a semicolon or the line end may follow.
            m_part = m_part == part::ext_name ? part::ext_after_name : part::ext_after_value;
            return true;
        case part::ext_value_start:
            if (is_space(c)) return true;
            if (c == '"') {
                m_part = part::ext_quoted;
                return true;
            }
            if (!is_token_char(c)) return false;
            m_part = part::ext_token;
            return true;
        case part::ext_quoted:
            if (c == '"') {
                m_part = part::ext_after_value;
            } else if (c == '\\') {
                // The byte after a backslash is taken as it is, provided it is a field character,
                // so an escaped quote does not close the string.
                m_part = part::ext_quoted_pair;
            }
            // A CR or LF inside quotes is not a line end: it makes the line malformed.
            return http_syntax::is_field_char(c);
        case part::ext_quoted_pair:
            m_part = part::ext_quoted;
            return http_syntax::is_field_char(c);
        case part::line_lf:
            if (c != '\n') return false;
            // A zero size marks the last chunk, whose line leads to the trailer section instead of
            // data. For example, "0\r\n\r\n" ends at its final LF.
            m_part = m_remaining == 0 ? part::trailer_start : part::data;
            return true;
        default:
            return false;
    }
    // The CR that ends the chunk line.
    m_part = part::line_lf;
    return true;
}

bool proxy_chunked_body::_trailer(unsigned char c) {
    switch (m_part) {
        case part::trailer_start:
            // An empty line ends the trailer section and with it the body; final_lf then requires
            // the LF.
            if (c == '\r') {
                m_part = part::final_lf;
                return true;
            }
            // A trailer field line starts with its name.
            if (!is_token_char(c)) return false;
            m_part = part::trailer_line;
            return true;
        case part::trailer_line:
            if (c == '\r') {
                m_part = part::trailer_lf;
                return true;
            }
            // Field characters exclude CR and LF, as the quoted-extension check relies on, so a
            // bare LF is refused and only CR LF ends a field line.
            return http_syntax::is_field_char(c);
        case part::trailer_lf:
            // After each trailer field line, either another field or the empty line that ends the
            // body may follow.
            m_part = part::trailer_start;
            return c == '\n';
        default:
            return false;
    }
}

}  // namespace ovkproduct
