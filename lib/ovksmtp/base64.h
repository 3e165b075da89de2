// Base64 (RFC 4648, standard alphabet, with padding) for the SMTP client's login exchange, encoded words
// and attachment contents.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovkproduct {

inline constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One line, "=" padded, no line breaks; empty for no bytes.
std::string base64_encode(const void* data, std::size_t length);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes.data(), bytes.size());
}
// Decodes up to the first "=", the first character outside the alphabet, or the end; never fails. A final
// group of one character gives nothing.
std::string base64_decode(std::string_view text);
// Decodes text that is base64 and nothing else: groups of four characters of the alphabet, "=" only as the
// padding of the last one. Nothing for any other text; an empty text is no bytes.
std::optional<std::string> base64_decode_exact(std::string_view text);

}  // namespace ovkproduct
