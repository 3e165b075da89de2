// Text helpers: printf-style formatting into a growing buffer, splitting at a regular expression,
// hexadecimal text of bytes, the runtime's decimal readings of a text, and long texts shortened.
#include "ovkstring/ovkstring.h"

#include <locale.h>

#include <boost/regex.hpp>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppbase {

namespace {

// format tries 256, 512, … up to 524288 bytes, twelve sizes in all: a 600-character result fails
// at 256 and 512 and fits at 1024.
constexpr unsigned k_format_first_size = 256;
constexpr unsigned k_format_last_size = 524288;
// Caps to_hex's input, so its output is at most 512 characters.
constexpr std::size_t k_hex_max_len = 256;

// glibc hands out its static "C" locale object here, so this never fails and allocates nothing.
locale_t c_locale() {
    static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

bool is_c_space(char c) {
    // Tab, newline, vertical tab, form feed and carriage return lie in '\t'..'\r', so this is the
    // C locale's space set.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Splits text into its sign and the magnitude of the digits that follow, as the runtime's decimal
// readers do; the magnitude stops growing once it passes limit.
void read_decimal(std::string_view text, std::uint64_t limit, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once the magnitude passes limit it stays put, so with a limit of 2^32 it stays under
        // 2^32 * 10 + 9 and cannot overflow 64 bits however many digits follow.
        if (magnitude <= limit) magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
}

}  // namespace

void ovkstring::format(std::string& out, const char* fmt, ...) {
    if (fmt == nullptr) {
        OVK_LOG("invalid parameter[format is NULL]");
    } else {
        for (unsigned size = k_format_first_size; size <= k_format_last_size; size *= 2) {
            // The nothrow form turns a failed allocation into a logged failure instead of an
            // exception.
            const std::unique_ptr<char[]> buf(new (std::nothrow) char[size]());
            if (!buf) {
                OVK_LOG("new(nothrow) char[%u] failed", size);
                break;
            }
            va_list args;
            // vsnprintf consumes the argument list, so each try starts a fresh one.
            va_start(args, fmt);
            // Switches only this thread to the "C" locale, so a decimal point is always '.', and
            // restores the caller's locale right after.
            const locale_t previous = ::uselocale(c_locale());
            const int n = std::vsnprintf(buf.get(), size, fmt, args);
            ::uselocale(previous);
            va_end(args);
            // A negative result is an encoding error, which a larger buffer would not cure.
            if (n < 0) break;
            // n excludes the terminator, so n equal to size means the last character was cut off.
            if (static_cast<unsigned>(n) < size) {
                out.assign(buf.get(), static_cast<std::size_t>(n));
                return;
            }
        }
    }
    // Reached on a null format, a failed allocation, an encoding error or a result longer than
    // 524287 characters; out then ends empty.
    OVK_LOG_FAILED();
    out.clear();
}

int ovkstring::extract(const std::string& text, const std::string& pattern, std::vector<std::string>& out) {
    try {
        // An invalid pattern throws here; the catch leaves out as it was.
        const boost::regex re(pattern);
        std::vector<std::string> pieces;
        // Submatch -1 yields the text between matches: "a,b,,c" split at "," gives "a", "b", ""
        // and "c".
        for (boost::sregex_token_iterator it(text.begin(), text.end(), re, -1), end; it != end; ++it) {
            pieces.push_back(it->str());
        }
        // out is replaced only after every piece is built.
        out.swap(pieces);
        return 0;
    } catch (const std::exception&) {
        OVK_LOG("exception");
        return -1;
    }
}

int ovkstring::to_hex(const void* src, std::size_t srclen, std::string& out) {
    if (src == nullptr) {
        OVK_LOG("invalid parameter[src is NULL]");
        return -1;
    }
    // A srclen of 0 passes and gives an empty out with 0 returned.
    if (srclen > k_hex_max_len) {
        OVK_LOG("invalid parameter[srclen '%zu' is greater than srcsize '%zu']", srclen, k_hex_max_len);
        return -1;
    }
    static constexpr char k_digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(src);
    std::string hex;
    hex.reserve(srclen * 2);
    for (std::size_t i = 0; i < srclen; ++i) {
        hex.push_back(k_digits[bytes[i] >> 4]);
        hex.push_back(k_digits[bytes[i] & 0x0f]);
    }
    out.swap(hex);
    return 0;
}

std::int32_t ovkstring::to_int(std::string_view text) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    // Text without digits reads as 0; "-2147483649" reads as magnitude 2147483649, which clamps to
    // INT32_MIN.
    read_decimal(text, 1ull << 32, negative, magnitude);
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < INT32_MIN) return INT32_MIN;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(value);
}

std::uint32_t ovkstring::to_uint(std::string_view text) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    read_decimal(text, 1ull << 32, negative, magnitude);
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    const auto value = static_cast<std::uint32_t>(magnitude);
    // A sign wraps the value as strtoul does: "-1" gives 4294967295, while "-5000000000" has
    // already clamped to UINT32_MAX.
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

double ovkstring::to_double(const std::string& text) {
    // Trailing text is ignored, and text with no number reads as 0.
    return ::strtod_l(text.c_str(), nullptr, c_locale());
}

std::string ovkstring::shortened(std::string_view text, std::size_t limit) {
    // limit counts bytes, and the added ellipsis takes three more, so a shortened result is longer
    // than limit.
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // A UTF-8 continuation byte belongs to the character cut off.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

}  // namespace ovkcppbase
