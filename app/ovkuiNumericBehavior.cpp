// The rules of the validating numeric edit, apart from any widget: which text a field may hold, what a typed
// character or the Delete key does to (text, selection), and what leaving the field does.
#include "ovkuiNumericBehavior.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace {

// The cast matters: std::isdigit on a negative char value is undefined.
bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

ovkuiNumericBehavior::ovkuiNumericBehavior(char negative_sign, char decimal_point, char group_separator)
    : m_negative_sign(negative_sign), m_decimal_point(decimal_point), m_group_separator(group_separator) {
    // The group separator must differ from the decimal point. If both are ',', the separator
    // becomes '.'. Otherwise it becomes ','.
    if (m_group_separator == m_decimal_point) m_group_separator = m_decimal_point == ',' ? '.' : ',';
}

// ---- Configuration ----

bool ovkuiNumericBehavior::ChangeFlags(std::uint32_t add) {
    // Flags are only ever added here. The result is false when every bit of add was already set.
    const std::uint32_t flags = m_flags | add;
    if (flags == m_flags) return false;
    m_flags = flags;
    return true;
}

bool ovkuiNumericBehavior::SetWholeDigits(int n) {
    // This also clears NoNegative. The result is true when n is unchanged but NoNegative was set.
    if (n == m_whole_digits && (m_flags & NoNegative) == 0) return false;
    m_whole_digits = n;
    m_flags &= ~std::uint32_t{NoNegative};
    return true;
}

bool ovkuiNumericBehavior::SetDecimalPlaces(int n) {
    if (n == m_decimal_places) return false;
    m_decimal_places = n;
    return true;
}

void ovkuiNumericBehavior::SetRange(double minimum, double maximum) {
    m_minimum = minimum;
    m_maximum = maximum;
}

// ---- Text functions ----

std::string ovkuiNumericBehavior::FilteredText(const std::string& text, bool regrouping) const {
    // One pass builds the number. A sign anywhere marks it negative, and the sign is moved to the
    // front later. Other non-digits are dropped, and only the first point is kept. Whole digits
    // past m_whole_digits are skipped. A point with no decimal places, or a decimal past the
    // limit, ends the scan. Example with 3 whole digits and 2 places: "12345.678" gives "123.67".
    std::string out;
    bool negative = false;
    bool point = false;
    int whole = 0;
    int decimals = 0;
    for (char c : text) {
        if (c == m_negative_sign && (m_flags & NoNegative) == 0) {
            negative = true;
        } else if (!is_digit(c)) {
            if (c != m_decimal_point) continue;
            if (m_decimal_places == 0) break;
            if (!point) out += c;
            point = true;
        } else if (!point) {
            if (whole >= m_whole_digits) continue;
            out += c;
            ++whole;
        } else {
            if (decimals >= m_decimal_places) break;
            out += c;
            ++decimals;
        }
    }
    // Keystroke regrouping pads only under PadDecimalsAlways. A set text also pads under
    // PadDecimalsOnSet. Example with 2 places: "5" becomes "5.00".
    const bool pad = (m_flags & PadDecimalsAlways) != 0 || ((m_flags & PadDecimalsOnSet) != 0 && !regrouping);
    if (m_decimal_places > 0 && !out.empty() && pad) {
        if (!point) out += m_decimal_point;
        out.append(static_cast<std::size_t>(std::max(0, m_decimal_places - decimals)), '0');
    }
    if (negative) out.insert(out.begin(), m_negative_sign);
    return GroupedText(out);
}

// Digits and the first point are kept in order. Any sign anywhere becomes one leading sign.
// Separators, prefix characters and a second point are dropped.
std::string ovkuiNumericBehavior::DigitsOnly(const std::string& text) const {
    std::string out;
    bool negative = false;
    bool point = false;
    for (char c : text) {
        if (is_digit(c)) {
            out += c;
        } else if (c == m_decimal_point && !point) {
            out += c;
            point = true;
        } else if (c == m_negative_sign) {
            negative = true;
        }
    }
    if (negative) out.insert(out.begin(), m_negative_sign);
    return out;
}

int ovkuiNumericBehavior::CountSeparators(const std::string& text) const {
    return static_cast<int>(std::count(text.begin(), text.end(), m_group_separator));
}

// Separators go in every m_digits_per_group digits, counted from the right of the whole part.
// Example with a group of 3 and whole part "1234567": a separator is inserted at 4, then at 1,
// giving "1,234,567".
std::string ovkuiNumericBehavior::GroupedText(const std::string& text) const {
    std::string digits = DigitsOnly(text);
    const bool negative = !digits.empty() && digits.front() == m_negative_sign;
    if (negative) digits.erase(0, 1);
    const std::size_t point = digits.find(m_decimal_point);
    std::string whole = digits.substr(0, point);
    const std::string rest = point == std::string::npos ? std::string() : digits.substr(point);
    // Empty text, or a lone sign, gives "" without the prefix.
    if (whole.empty() && rest.empty()) return {};
    if (m_digits_per_group > 0) {
        const auto group = static_cast<std::size_t>(m_digits_per_group);
        for (std::size_t pos = whole.size(); pos > group; pos -= group) {
            whole.insert(pos - group, 1, m_group_separator);
        }
    }
    return m_prefix + (negative ? std::string(1, m_negative_sign) : std::string()) + whole + rest;
}

// "%lf" writes six decimals. The point is swapped for the locale's, then trailing zeros and a bare
// point are trimmed: 2.5 gives "2.500000", then "2.5". 100.0 gives "100". The trim runs only when
// there is a point, so the zeros of an integer stay. The buffer holds the widest double in fixed
// notation.
std::string ovkuiNumericBehavior::DoubleText(double v) const {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%lf", v);
    std::string text = buf;
    std::replace(text.begin(), text.end(), '.', m_decimal_point);
    if (text.find(m_decimal_point) != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == m_decimal_point) text.pop_back();
    }
    return text;
}

std::string ovkuiNumericBehavior::IntText(int n) {
    return std::to_string(n);
}

// The text is turned into C form ('.' and '-') for std::from_chars. When parsing fails, as with
// empty text, v stays 0. Example with ',' as separator: "-1,234.5" becomes "-1234.5", which is
// -1234.5.
double ovkuiNumericBehavior::ValueAsDouble(const std::string& text) const {
    std::string digits = DigitsOnly(text);
    std::replace(digits.begin(), digits.end(), m_decimal_point, '.');
    if (!digits.empty() && digits.front() == m_negative_sign) digits.front() = '-';
    double v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

bool ovkuiNumericBehavior::InRange(const std::string& text) const {
    const double v = ValueAsDouble(text);
    // Both bounds are inclusive. With the default bounds, every finite value passes.
    return m_minimum <= v && v <= m_maximum;
}

std::string ovkuiNumericBehavior::InvalidText() const {
    // A bound counts as set only once it has moved off its lowest() or max() default.
    if (_has_min() && _has_max()) {
        return "Please specify a numeric value between " + DoubleText(m_minimum) + " and " +
               DoubleText(m_maximum) + ".";
    }
    if (_has_min())
        return "Please specify a numeric value greater than or equal to " + DoubleText(m_minimum) + ".";
    if (_has_max())
        return "Please specify a numeric value less than or equal to " + DoubleText(m_maximum) + ".";
    return "Please specify a valid numeric value.";
}

// ---- Keys ----

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::HandleChar(const state& in, char c) const {
    state s = in;
    const int size = static_cast<int>(s.text.size());
    // The selection is put in order and clamped to the text, so a reversed or out-of-range
    // selection is accepted.
    s.start = std::clamp(std::min(s.start, s.end), 0, size);
    s.end = std::clamp(std::max(in.start, in.end), s.start, size);

    // The prefix is checked first, so a printable key typed inside the prefix never reaches the
    // sign, point or digit rules.
    if (s.start < static_cast<int>(m_prefix.size()) && _printable(c)) return _handle_prefix(s, c);
    if (c == m_negative_sign && (m_flags & NoNegative) == 0) return _handle_sign(s);
    if (c == m_decimal_point && m_decimal_places > 0) return _handle_point(s);
    if (is_digit(c)) return _handle_digit(s, c);
    // A control character is always accepted. Backspace deletes; any other control character
    // leaves the text as is. Either way the text is refiltered. A printable character matching no
    // rule is refused.
    if (!_printable(c)) {
        const int separators = CountSeparators(s.text);
        return {_regroup(c == '\b' ? _backspace(s) : s, separators), true};
    }
    return {s, false};
}

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::HandleDelete(const state& in) const {
    state s = in;
    const int size = static_cast<int>(s.text.size());
    s.start = std::clamp(std::min(s.start, s.end), 0, size);
    s.end = std::clamp(std::max(in.start, in.end), s.start, size);
    const int prefix = static_cast<int>(m_prefix.size());

    // Inside the prefix, Delete is refused unless the selection runs to the end of the text. In
    // that case the whole selection goes, as with select-all then Delete.
    if (s.start < prefix && size > prefix) {
        if (s.end < size) return {s, false};
        return {_delete(s), true};
    }
    const int separators = CountSeparators(s.text);
    state after = s;
    // With the caret just before a separator, the separator is removed first. Delete then takes
    // the digit after it instead of a separator that regrouping would put back.
    if (after.start == after.end && after.start < size && after.text[after.start] == m_group_separator) {
        after = _delete(after);
    }
    after = _regroup(_delete(after), separators);
    // When the selection reached the end, the caret goes to the old start, capped to the new
    // length.
    if (s.end >= size) after.start = after.end = std::min(s.start, static_cast<int>(after.text.size()));
    return {after, true};
}

// The text is normalized from its digits in order: leading zeros stripped, decimals padded, whole
// part padded. The range check comes last. r.text changes only when that normal form differs.
ovkuiNumericBehavior::leave_result ovkuiNumericBehavior::HandleKillFocus(const std::string& text) const {
    leave_result r{text};
    const std::string digits = DigitsOnly(text);
    std::string t = digits;
    if ((m_flags & StripZerosOnLeave) != 0 && !t.empty()) {
        const bool negative = t.front() == m_negative_sign;
        if (negative) t.erase(0, 1);
        // Leading zeros go and trailing zeros stay: "-007.50" gives "7.50", then "-7.50". "000"
        // gives "", then "0". ".5" gives "0.5".
        t.erase(0, t.find_first_not_of('0') == std::string::npos ? t.size() : t.find_first_not_of('0'));
        if (t.empty() || t.front() == m_decimal_point) t.insert(t.begin(), '0');
        if (negative) t.insert(t.begin(), m_negative_sign);
    } else if ((m_flags & 0x0FFF) == 0 || (t.empty() && (m_flags & NoLeaveCheckIfEmpty) != 0)) {
        return r;
    }
    if ((m_flags & PadDecimalsOnLeave) != 0 && m_decimal_places > 0) {
        if (t.find(m_decimal_point) == std::string::npos) {
            // Empty text, or a lone sign, becomes "0" first, so "" with 2 places gives "0.00".
            if (t.empty() || t == std::string(1, m_negative_sign)) t = "0";
            t += m_decimal_point;
        }
        const std::size_t decimals = t.size() - t.find(m_decimal_point) - 1;
        if (decimals < static_cast<std::size_t>(m_decimal_places)) t.append(m_decimal_places - decimals, '0');
    }
    if ((m_flags & PadWholeOnLeave) != 0 && m_whole_digits > 0) {
        const std::size_t sign = !t.empty() && t.front() == m_negative_sign ? 1 : 0;
        // Whole digits are counted between the sign and the point, or to the end, and zeros go in
        // after the sign. With 3 whole digits, "-5.2" gives "-005.2".
        const std::size_t whole = std::min(t.find(m_decimal_point), t.size()) - sign;
        if (whole < static_cast<std::size_t>(m_whole_digits)) t.insert(sign, m_whole_digits - whole, '0');
    }
    // t has no prefix or separators. The edit's refilter on textChanged restores them after
    // setText.
    if (t != digits) r.text = t;

    const bool empty = t.empty();
    if (!empty && InRange(t)) return r;
    // An empty text and an out-of-range text each pick their own set of reaction flags.
    const std::uint32_t beep = empty ? BeepIfEmpty : BeepIfOutOfRange;
    const std::uint32_t clamp = empty ? ClampIfEmpty : ClampIfOutOfRange;
    const std::uint32_t message = empty ? MessageIfEmpty : MessageIfOutOfRange;
    const std::uint32_t refocus = empty ? RefocusIfEmpty : RefocusIfOutOfRange;
    r.beep = (m_flags & beep) != 0;
    if ((m_flags & clamp) != 0) r.text = _clamped(r.text);
    r.refocus = (m_flags & refocus) != 0;
    // The message is shown only together with a refocus.
    r.report = r.refocus && (m_flags & message) != 0;
    return r;
}

// ---- Steps ----

ovkuiNumericBehavior::state ovkuiNumericBehavior::_replace(const state& s, const std::string& what) {
    state r = s;
    // This acts as the edit control does. For example, "123" with [1,2) selected and "9" gives
    // "193", with the caret at 2.
    r.text.replace(static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.end - s.start), what);
    r.start = r.end = s.start + static_cast<int>(what.size());
    return r;
}

ovkuiNumericBehavior::state ovkuiNumericBehavior::_backspace(const state& s) {
    if (s.start < s.end) return _replace(s, {});
    // A backspace at the very start changes nothing. Otherwise it removes the character before the
    // caret.
    if (s.start == 0) return s;
    return _replace({s.text, s.start - 1, s.start}, {});
}

ovkuiNumericBehavior::state ovkuiNumericBehavior::_delete(const state& s) {
    if (s.start < s.end) return _replace(s, {});
    if (s.start >= static_cast<int>(s.text.size())) return s;
    return _replace({s.text, s.start, s.start + 1}, {});
}

ovkuiNumericBehavior::state ovkuiNumericBehavior::_overwrite(const state& s, char c) {
    state r = s;
    // This works like overtype. For example, "123" with the caret at 1 and '9' gives "193", with
    // the caret at 2. When the selection reaches the end, the text is inserted instead.
    if (r.end < static_cast<int>(r.text.size())) r.end = r.start + 1;
    return _replace(r, std::string(1, c));
}

ovkuiNumericBehavior::state ovkuiNumericBehavior::_regroup(const state& s, int separators_before) const {
    state r = s;
    const std::string filtered = FilteredText(s.text, true);
    if (filtered == s.text) return r;
    r.text = filtered;
    const int diff = CountSeparators(filtered) - separators_before;
    // The selection moves by the change in separator count, unless it sits within the prefix.
    // Example with a group of 3: "123" with the caret at 3, typing '4', gives "1234" with the
    // caret at 4. Filtering makes it "1,234", and the caret moves to 5.
    if (diff != 0 && r.start > static_cast<int>(m_prefix.size())) {
        r.start += diff;
        r.end += diff;
    }
    const int size = static_cast<int>(r.text.size());
    r.start = std::clamp(r.start, 0, size);
    r.end = std::clamp(r.end, r.start, size);
    return r;
}

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::_handle_prefix(const state& s, char c) const {
    const int prefix = static_cast<int>(m_prefix.size());
    const int size = static_cast<int>(s.text.size());
    // Typing the prefix's own character at the caret steps over it.
    if (c == m_prefix[static_cast<std::size_t>(s.start)]) {
        return {s.start < size ? _overwrite(s, c) : _replace(s, std::string(1, c)), true};
    }
    if (!is_digit(c) && c != m_negative_sign && c != m_decimal_point) return {s, false};
    // A digit, sign or point rewrites the prefix from the caret, with the selection widened to its
    // end. The key is then handled again after the prefix. Example with prefix "$", empty text and
    // '5': "$", then "$5". accepted is forced true because the prefix was restored even if the key
    // is then refused.
    const state extended{s.text, s.start, s.end >= size ? s.end : std::max(s.end, std::min(prefix, size))};
    const state completed = _replace(extended, m_prefix.substr(static_cast<std::size_t>(s.start)));
    key_result r = HandleChar(completed, c);
    r.accepted = true;
    return r;
}

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::_handle_sign(const state& s) const {
    const int prefix = static_cast<int>(m_prefix.size());
    const bool has_sign = static_cast<int>(s.text.size()) > prefix && s.text[prefix] == m_negative_sign;
    // At the first position after the prefix, the sign is typed or overwritten. Elsewhere it
    // toggles the leading sign and moves the selection: "12" with the caret at 2 gives "-12" with
    // the caret at 3.
    if (s.start == prefix) {
        return {has_sign ? _overwrite(s, m_negative_sign) : _replace(s, std::string(1, m_negative_sign)),
                true};
    }
    state r = s;
    const int shift = has_sign ? -1 : 1;
    if (has_sign) {
        r.text.erase(static_cast<std::size_t>(prefix), 1);
    } else {
        r.text.insert(static_cast<std::size_t>(prefix), 1, m_negative_sign);
    }
    if (r.start > prefix) r.start += shift;
    if (r.end > prefix) r.end += shift;
    return {r, true};
}

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::_handle_point(const state& s) const {
    const std::size_t point = s.text.find(m_decimal_point);
    const int p = static_cast<int>(point);
    // With no point, or with the point inside the selection, the point is typed. Otherwise the
    // caret jumps just past the existing point: "1.5" with the caret at 0 moves the caret to 2.
    if (point == std::string::npos || (p >= s.start && p < s.end)) {
        return {_regroup(_replace(s, std::string(1, m_decimal_point)), CountSeparators(s.text)), true};
    }
    return {{s.text, p + 1, p + 1}, true};
}

ovkuiNumericBehavior::key_result ovkuiNumericBehavior::_handle_digit(const state& s, char c) const {
    const int size = static_cast<int>(s.text.size());
    const std::size_t point = s.text.find(m_decimal_point);
    const int p = static_cast<int>(point);
    if (point == std::string::npos || s.start <= p) {
        const int prefix = static_cast<int>(m_prefix.size());
        const int sign = size > prefix && s.text[prefix] == m_negative_sign ? 1 : 0;
        const int separators = CountSeparators(s.text);
        const bool full = _whole_digit_count(s.text) >= m_whole_digits;
        // This is the caret just after the last digit of a full whole part. Example with 3 whole
        // digits: in "123" with the caret at 3, '4' gives "123.4" under PointAfterFullWhole, and
        // is refused otherwise.
        if (full && s.start == prefix + separators + sign + m_whole_digits) {
            if ((m_flags & PointAfterFullWhole) == 0 || m_decimal_places == 0) return {s, false};
            return {_replace(s, std::string{m_decimal_point, c}), true};
        }
        if (full) {
            state at = s;
            // A full whole part takes no new digit, so the digit overwrites. A separator at the
            // caret is stepped over so a digit replaces a digit.
            if (at.start < size && at.text[at.start] == m_group_separator) {
                ++at.start;
                at.end = std::max(at.end, at.start);
            }
            return {_overwrite(at, c), true};
        }
        return {_regroup(_replace(s, std::string(1, c)), separators), true};
    }
    const int decimals = size - p - 1;
    // Here the caret is after the point. A digit is inserted while the number of decimals differs
    // from the places. Once they match, it overwrites, and it is refused at the end.
    if (decimals != m_decimal_places) return {_replace(s, std::string(1, c)), true};
    if (s.start > p && s.start < size) return {_overwrite(s, c), true};
    return {s, false};
}

std::string ovkuiNumericBehavior::_clamped(const std::string& text) const {
    if (InRange(text)) return text;
    const std::string filtered = FilteredText(text);
    const double v = ValueAsDouble(filtered);
    // Out of range, the nearer bound's text is used. With the range 0..100, "150" gives "100". If
    // filtering alone brings the value back in range, the filtered text is kept.
    if (v < m_minimum) return FilteredText(DoubleText(m_minimum));
    if (v > m_maximum) return FilteredText(DoubleText(m_maximum));
    return filtered;
}

int ovkuiNumericBehavior::_whole_digit_count(const std::string& text) const {
    const std::size_t point = text.find(m_decimal_point);
    const auto end =
        point == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(point);
    // Only digits before the point count, so separators and the sign are not counted.
    return static_cast<int>(std::count_if(text.begin(), end, is_digit));
}
