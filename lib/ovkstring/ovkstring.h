// Text helpers: printf-style formatting into a growing buffer, splitting at a regular expression,
// hexadecimal text of bytes, the runtime's decimal readings of a text, and long texts shortened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovkcppbase {

class ovkstring {
  public:
    // out := the formatted text; empty when fmt is null or the text exceeds 524287 characters.
    // Numbers are written with the "C" conventions whatever the user's locale.
    static void format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Splits text at every match of pattern; 0 on success, -1 (out unchanged) for a bad pattern.
    static int extract(const std::string& text, const std::string& pattern, std::vector<std::string>& out);
    // Lower-case hex of at most 256 bytes.
    static int to_hex(const void* src, std::size_t srclen, std::string& out);

    // The text as atoi reads it where long has 32 bits: leading blanks, an optional sign, then digits up
    // to the first other character; no digits give 0 and out-of-range values saturate.
    static std::int32_t to_int(std::string_view text);
    // The text as strtoul with base 10 reads it where unsigned long has 32 bits: a magnitude above
    // 4294967295 gives 4294967295, and a minus sign negates modulo 2^32 ("-1" is 4294967295).
    static std::uint32_t to_uint(std::string_view text);
    // The text as strtod reads it in the "C" locale, a point whatever the user's locale: the longest
    // leading number, 0 where there is none.
    static double to_double(const std::string& text);
    // The text for a message line: as it is when it has at most limit bytes, else its first limit bytes
    // (never half a UTF-8 character) followed by "…".
    static std::string shortened(std::string_view text, std::size_t limit);
};

}  // namespace ovkcppbase
