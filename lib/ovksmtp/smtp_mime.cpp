// The texts of a mail as they go on the wire: header values (RFC 2047 encoded words, quoted display names,
// the RFC 5322 date), the text body in quoted-printable lines, attachment names, and the dot transparency
// of the DATA stream.
#include "ovksmtp/smtp_mime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ovksmtp/base64.h"

namespace ovkproduct {

namespace {

// Header lines are folded to 78 characters (RFC 5322). A word of 68 fits on one after the longest field
// name we write ("Reply-To: "); 42 bytes give 56 base64 characters, so an encoded word is 68 too.
constexpr std::size_t k_header_line = 78;
constexpr std::size_t k_header_word = 68;
constexpr std::size_t k_word_bytes = 42;
constexpr std::size_t k_qp_line = 76;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether some run of non-blank characters is too long to stand on a folded line.
bool has_long_word(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = is_blank(c) ? 0 : run + 1;
        if (run > k_header_word) return true;
    }
    return false;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The end of the longest run of whole UTF-8 characters from start that fits in limit bytes.
std::size_t character_boundary(std::string_view text, std::size_t start, std::size_t limit) {
    std::size_t end = std::min(text.size(), start + limit);
    if (end == text.size()) return end;
    while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return end;
}

}  // namespace

bool smtp_mime::has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string smtp_mime::encoded_words(std::string_view text) {
    if (is_ascii(text) && !has_long_word(text)) return std::string(text);
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = character_boundary(text, start, k_word_bytes);
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + base64_encode(text.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string smtp_mime::display_name(std::string_view name) {
    if (!is_ascii(name) || has_long_word(name)) return encoded_words(name);
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string smtp_mime::header(std::string_view name, std::string_view value) {
    std::string out = std::string(name) + ": ";
    std::size_t column = out.size();
    // A fold goes before a run of blanks that ends a word and is followed by another word, so that no
    // line is left blank and unfolding gives the value back.
    for (std::size_t start = 0; start < value.size();) {
        std::size_t end = start;
        while (end < value.size() && is_blank(value[end])) ++end;
        while (end < value.size() && !is_blank(value[end])) ++end;
        // Blanks at the very end stay with the last word.
        std::size_t next = end;
        while (next < value.size() && is_blank(value[next])) ++next;
        if (next == value.size()) end = next;
        if (start > 0 && column + (end - start) > k_header_line) {
            out += "\r\n";
            column = 0;
        }
        out.append(value.substr(start, end - start));
        column += end - start;
        start = end;
    }
    return out + "\r\n";
}

std::string smtp_mime::date(std::time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const long offset_minutes = tm.tm_gmtoff / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset_minutes < 0 ? '-' : '+', std::labs(offset_minutes) / 60,
                  std::labs(offset_minutes) % 60);
    return text;
}

std::vector<std::string> smtp_mime::split_lines(std::string_view content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\r' && content[i] != '\n') continue;
        lines.emplace_back(content.substr(start, i - start));
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.emplace_back(content.substr(start));
    return lines;
}

std::string smtp_mime::quoted_printable(std::string_view line, bool soft_end) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        const bool literal =
            (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last);
        std::string piece = literal ? std::string(1, static_cast<char>(byte))
                                    : std::string{'=', hex[byte >> 4], hex[byte & 0xf]};
        // A soft break "=" must still fit on the line, unless this piece ends it with a hard one.
        const std::size_t room = last && !soft_end ? k_qp_line : k_qp_line - 1;
        if (column + piece.size() > room) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out + (soft_end ? "=\r\n" : "\r\n");
}

std::string smtp_mime::quoted_printable_text(std::string_view text) {
    std::vector<std::string> lines = split_lines(text);
    // What follows the last line break is a line only when it holds something.
    const std::string last = std::move(lines.back());
    lines.pop_back();
    std::string out;
    for (const std::string& line : lines) out += quoted_printable(line);
    if (!last.empty()) out += quoted_printable(last, true);
    return out;
}

std::string smtp_mime::stuff_dots(std::string_view block) {
    std::string out;
    out.reserve(block.size());
    bool line_start = true;
    for (const char c : block) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string smtp_mime::base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ovkproduct
