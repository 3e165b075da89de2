// Text helpers: printf-style formatting into a growing buffer, splitting at a regular expression and
// hexadecimal text of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovkcppbase {

class ovkstring {
public:
    // out := the formatted text; empty when fmt is null or the text exceeds 524287 characters.
    static void format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Splits text at every match of pattern; 0 on success, -1 (out unchanged) for a bad pattern.
    static int extract(const std::string& text, const std::string& pattern, std::vector<std::string>& out);
    // Lower-case hex of at most 256 bytes.
    static int to_hex(const void* src, std::size_t srclen, std::string& out);
};

}  // namespace ovkcppbase
