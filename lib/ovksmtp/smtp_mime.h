// The texts of a mail as they go on the wire: header values (RFC 2047 encoded words, quoted display names,
// the RFC 5322 date), the text body in quoted-printable lines, attachment names, and the dot transparency
// of the DATA stream.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ovkproduct {

class smtp_mime {
  public:
    smtp_mime() = delete;

    // Whether text holds CR, LF or another control character (below 0x20, or 0x7f).
    static bool has_control(std::string_view text);
    // ASCII text unchanged when each of its words fits on a folded line; other text as UTF-8 "B" encoded
    // words of at most 68 characters, cut between characters and separated by a blank.
    static std::string encoded_words(std::string_view text);
    // A display name for From: quoted (with '\' before '"' and '\') when encoded_words would leave it
    // unchanged, encoded words otherwise.
    static std::string display_name(std::string_view name);
    // "name: value" with CR LF, folded before blanks so that lines stay within 78 characters where the
    // value's words allow it (RFC 5322).
    static std::string header(std::string_view name, std::string_view value);
    // "Tue, 05 Mar 2024 09:07:03 +0800" for t in local time, whatever the locale.
    static std::string date(std::time_t t);
    // The content cut at its line breaks (CR LF, LF or CR); the breaks themselves are dropped.
    static std::vector<std::string> split_lines(std::string_view content);
    // One text line as quoted-printable (RFC 2045): lines of at most 76 characters joined with soft
    // breaks, ending with CR LF, or with a soft break when soft_end (no line end once decoded).
    static std::string quoted_printable(std::string_view line, bool soft_end = false);
    // A whole text as quoted-printable lines, its line breaks (CR LF, LF or CR) made CR LF. Every line sent
    // ends with CR LF; a text whose last line has no line end ends with a soft break, so that the reader
    // gets it without one. Empty for an empty text.
    static std::string quoted_printable_text(std::string_view text);
    // A block of whole CR LF lines with one more "." before every line that begins with "." (RFC 5321
    // 4.5.2), so that no content ends the DATA early.
    static std::string stuff_dots(std::string_view block);
    // The last element of a path (after its last '/').
    static std::string base_name(std::string_view path);
};

}  // namespace ovkproduct
