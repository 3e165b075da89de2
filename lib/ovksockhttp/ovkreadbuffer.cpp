// The read buffer of an HTTP parser: what its waiting bytes were when they reached the limit.
#include "ovksockhttp/ovkreadbuffer.h"

#include <algorithm>
#include <string_view>

#include "ovksockhttp/ovkhttperror.h"

namespace ovkcppnet {

boost::system::error_code ovkreadbuffer::waiting_error() const {
    std::string_view line(static_cast<const char*>(data().data()), size());
    // The line end after a chunk's data waits with the next chunk's line.
    if (line.starts_with("\r\n")) line.remove_prefix(2);
    const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    const bool last_chunk = digits > 0 && line.substr(0, digits).find_first_not_of('0') == line.npos;
    if (last_chunk && line.find("\r\n") != line.npos) return ovkhttperror::trailer_too_large;
    return ovkhttperror::chunk_line_too_large;
}

}  // namespace ovkcppnet
