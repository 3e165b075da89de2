// Base64 (RFC 4648, standard alphabet, with padding) for the SMTP client's login exchange, encoded words
// and attachment contents.
#include "ovksmtp/base64.h"

#include <cstdint>

namespace ovkproduct {

std::string base64_encode(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Output is 4 characters for every started group of 3 bytes. For example, 4 bytes reserve 8
    // characters.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += base64_alphabet[(group >> shift) & 0x3f];
    }
    const std::size_t rest = length - i;
    if (rest == 0) return out;
    // One leftover byte gives two characters plus "==", and two give three characters plus "=".
    // For example, "Ma" becomes "TWE=".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += base64_alphabet[(group >> 18) & 0x3f];
    out += base64_alphabet[(group >> 12) & 0x3f];
    out += rest == 2 ? base64_alphabet[(group >> 6) & 0x3f] : '=';
    out += '=';
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    std::uint32_t group = 0;
    int filled = 0;
    for (const char c : text) {
        const auto position = base64_alphabet.find(c);
        if (c == '=' || position == std::string_view::npos) break;
        group = (group << 6) | static_cast<std::uint32_t>(position);
        if (++filled == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            filled = 0;
        }
    }
    // Two characters carry 12 bits, which make one byte; the low 4 bits are dropped. Three
    // characters carry 18 bits, which make two bytes; the low 2 bits are dropped. A lone
    // character's 6 bits give nothing.
    if (filled == 2) out += static_cast<char>(group >> 4);
    if (filled == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

// For example, "QQ==" passes and decodes to one byte. "Q===" loses only two pads, so its remaining
// "=" is outside the alphabet and it is rejected.
std::optional<std::string> base64_decode_exact(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t data = text.size();
    // At most two "=" pad the last group; any other "=" is outside the alphabet.
    for (int pad = 0; pad < 2 && data > 0 && text[data - 1] == '='; ++pad) --data;
    for (std::size_t i = 0; i < data; ++i) {
        if (base64_alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
    }
    return base64_decode(text);
}

}  // namespace ovkproduct
