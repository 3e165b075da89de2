// Gathers one HTTP/1.x message head from a byte stream (over as many reads as it takes) and takes it apart
// into its start line and field lines. Line ends are CR LF or a bare LF; a bare CR, a field line without a
// colon, a name that is not a token (white space before the colon included) or a fold right after the
// start line make the head malformed. Folded field values are joined by one space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovkproduct {

class proxy_http_head {
  public:
    enum class status {
        more,       // every byte given went into the head; its empty line is still to come
        done,       // the head is complete: consumed stops right after its empty line
        too_long,   // the head grew past the limit without ending
        malformed,  // a bare CR: no peer could agree on where the head's lines end
    };

    struct progress {
        status what = status::more;
        std::size_t consumed = 0;
    };

    struct field {
        std::string name;
        // Without white space at either end, folds joined by one space.
        std::string value;
        // The line to pass on, without its line end: as received, folds joined by one space.
        std::string line;
        bool folded = false;
    };

    // Takes bytes into the head, up to and including its empty line, at most limit bytes in all. Empty
    // lines before the start line are skipped (counted in consumed, left out of the head).
    progress gather(const unsigned char* data, std::size_t len, std::size_t limit);
    // The head's bytes gathered so far.
    const std::string& text() const { return m_text; }
    // Takes the complete head apart; false when it is malformed.
    bool parse();
    // Forgets the head; the next gather starts a new one.
    void clear();

    const std::string& start_line() const { return m_start_line; }
    const std::vector<field>& fields() const { return m_fields; }
    // How many field lines carry this name (any letter case).
    std::size_t count(std::string_view name) const;
    // The first field with this name, or null.
    const field* find(std::string_view name) const;
    // The elements of a comma-separated list over every field line with this name, in order, each
    // without white space at its ends; empty elements are left out.
    std::vector<std::string_view> list(std::string_view name) const;
    // Whether that list holds token (any letter case).
    bool has_token(std::string_view name, std::string_view token) const;
    // The body length the Content-Length fields give: empty when there are none; false when one is not a
    // number below 2^63 or they disagree.
    bool content_length(std::optional<std::uint64_t>& length) const;
    // The names of the transfer codings, in the order they were applied (parameters left out).
    std::vector<std::string_view> codings() const;

  private:
    // Adds one field line, or continues the last field for a folded line; false when it is malformed.
    bool _add_line(std::string_view line);

    std::string m_text;
    bool m_cr = false;
    bool m_line_empty = false;
    std::string m_start_line;
    std::vector<field> m_fields;
};

}  // namespace ovkproduct
