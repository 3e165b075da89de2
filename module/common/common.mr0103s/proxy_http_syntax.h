// The character classes and comparisons of HTTP/1.1 message syntax that the proxy's stream readers share.
#pragma once

#include <algorithm>
#include <string_view>

namespace ovkproduct::http_syntax {

inline bool is_token_char(unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A byte that may stand in a field value or a quoted string: visible, obs-text, space or tab.
inline bool is_field_char(unsigned char c) {
    return c == ' ' || c == '\t' || (c > 0x20 && c != 0x7f);
}

inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t';
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// s without the spaces and tabs at either end.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace ovkproduct::http_syntax
