// The read buffer of an HTTP parser: the framing pieces measured in the bytes of the connection.
#include "ovksockhttp/ovkreadbuffer.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "ovksockhttp/ovkhttperror.h"

namespace ovkcppnet {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";

// Whether a chunk-size line (without its line end) is the last chunk's: a size of zeros.
bool is_last_chunk(std::string_view line) {
    const std::size_t digits = std::min(line.find_first_not_of(hex_digits), line.size());
    return digits > 0 && line.substr(0, digits).find_first_not_of('0') == line.npos;
}

}  // namespace

std::string_view ovkreadbuffer::_waiting() const noexcept {
    return {static_cast<const char*>(data().data()), size()};
}

std::size_t ovkreadbuffer::head_size() const noexcept {
    // The parser leaves waiting bytes only at a line's beginning, so the empty line is either there or
    // after the first line end that another follows.
    const std::string_view waiting = _waiting();
    const std::size_t blank = waiting.find("\r\n\r\n");
    std::size_t end = waiting.size();
    if (waiting.starts_with(line_end)) {
        end = 2;
    } else if (blank != waiting.npos) {
        end = blank + 4;
    }
    return m_taken - m_head_start + end;
}

std::size_t ovkreadbuffer::chunk_line_size(std::string_view extensions) const noexcept {
    // The size's digits stand right before the extensions; before them the line end of the chunk before,
    // the head's empty line or the start of the waiting bytes (a line is taken whole or not at all).
    const char* first = static_cast<const char*>(data().data());
    const char* start = extensions.data();
    while (start > first && hex_digits.find(start[-1]) != hex_digits.npos) --start;
    return static_cast<std::size_t>(extensions.data() - start) + extensions.size() + line_end.size();
}

std::size_t ovkreadbuffer::trailer_size(std::string_view extensions) const noexcept {
    const std::string_view waiting = _waiting();
    const std::size_t line_done =
        static_cast<std::size_t>(extensions.data() - waiting.data()) + extensions.size() + line_end.size();
    // The last line end before the empty line: the chunk-size line's own when there are no fields.
    const std::size_t last = waiting.find("\r\n\r\n", line_done - line_end.size());
    if (last == waiting.npos) return waiting.size() - line_done;
    return last + line_end.size() - line_done;
}

boost::system::error_code ovkreadbuffer::_unfinished_error() const noexcept {
    if (m_in_head) {
        // A head that has not ended within the limit ends past it.
        if (m_taken - m_head_start + size() >= m_limit) return boost::beast::http::error::header_limit;
        return {};
    }
    // A chunk-size line and a trailer are taken whole: each lies in the waiting bytes.
    std::string_view waiting = _waiting();
    if (waiting.size() < m_limit) return {};
    // The line end after a chunk's data waits with the next chunk's line.
    if (waiting.starts_with(line_end)) waiting.remove_prefix(line_end.size());
    const std::size_t line = waiting.find(line_end);
    if (line == waiting.npos) {
        if (waiting.size() >= m_limit) return ovkhttperror::chunk_line_too_large;
        return {};
    }
    if (!is_last_chunk(waiting.substr(0, line))) return {};
    // The trailer's field lines so far; the empty line that ends them may have begun ("\r" of its two
    // bytes), so only two bytes more than the limit show that they are past it.
    if (waiting.size() - line - line_end.size() >= m_limit + line_end.size())
        return ovkhttperror::trailer_too_large;
    return {};
}

boost::system::error_code ovkreadbuffer::waiting_error() const noexcept {
    const boost::system::error_code error = _unfinished_error();
    return error ? error : boost::beast::http::error::buffer_overflow;
}

}  // namespace ovkcppnet
