// The HTTP transport's own read failures, beside Beast's: what a peer sends past the limits that Beast does
// not keep (the head's limit is Beast's own, "header limit exceeded").
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace ovkcppnet {

enum class ovkhttperror {
    // The trailer of a chunked body is over the head's limit.
    trailer_too_large = 1,
    // A chunk-size line (its extensions) is over the head's limit.
    chunk_line_too_large,
};

const boost::system::error_category& ovkhttperror_category();

inline boost::system::error_code make_error_code(ovkhttperror e) {
    return {static_cast<int>(e), ovkhttperror_category()};
}

}  // namespace ovkcppnet

template <>
struct boost::system::is_error_code_enum<ovkcppnet::ovkhttperror> : std::true_type {};
