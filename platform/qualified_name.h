// Compile-time extraction of "ns::class::function" from the compiler's pretty function signature,
// used as the function name of every log line.
#pragma once

#include <string_view>

namespace ovkplatform {

// Strips the return type and the parameter list from __PRETTY_FUNCTION__. The result views the
// compiler's static string, so it lives for the whole program.
constexpr std::string_view qualified_name(std::string_view pretty) {
    // The parameter list starts at the first '(' outside template brackets.
    int depth = 0;
    std::size_t open = pretty.size();
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            // "operator()" keeps its own parentheses.
            if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && i + 1 < pretty.size() &&
                pretty[i + 1] == ')') {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    // The name starts after the last blank outside template brackets before it.
    depth = 0;
    std::size_t start = 0;
    for (std::size_t i = open; i-- > 0;) {
        const char c = pretty[i];
        if (c == '>') {
            ++depth;
        } else if (c == '<') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    std::string_view name = pretty.substr(start, open - start);
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
    return name;
}

}  // namespace ovkplatform

// The qualified name of the enclosing function, as a std::string_view.
#define OVK_FUNCTION_NAME (::ovkplatform::qualified_name(__PRETTY_FUNCTION__))
