// The rules of the validating numeric edit, apart from any widget: which text a field may hold, what a typed
// character or the Delete key does to (text, selection), and what leaving the field does. Texts are the
// field's characters one byte each; the filtered text is plain ASCII.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

class ovkuiNumericBehavior {
  public:
    enum flag : std::uint32_t {
        BeepIfOutOfRange = 0x0001,
        BeepIfEmpty = 0x0002,
        ClampIfOutOfRange = 0x0004,
        ClampIfEmpty = 0x0008,
        RefocusIfOutOfRange = 0x0010,
        RefocusIfEmpty = 0x0020,
        MessageIfOutOfRange = 0x0040,
        MessageIfEmpty = 0x0080,
        PadWholeOnLeave = 0x0100,
        PadDecimalsOnLeave = 0x0200,
        NoLeaveCheckIfEmpty = 0x0400,
        StripZerosOnLeave = 0x0800,
        NoNegative = 0x1000,
        PointAfterFullWhole = 0x2000,
        PadDecimalsAlways = 0x4000,
        PadDecimalsOnSet = 0x8000,
    };

    // A field's text with its selection [start, end); start == end is the caret.
    struct state {
        std::string text;
        int start = 0;
        int end = 0;
        bool operator==(const state&) const = default;
    };
    // What a key did: the new state, and whether the key was used (false: dropped or ignored).
    struct key_result {
        state after;
        bool accepted = false;
    };
    // What leaving the field does: the text it then holds and the reactions its flags ask for.
    struct leave_result {
        std::string text;
        bool beep = false;
        bool report = false;
        bool refocus = false;
    };

    // The locale's characters: negative sign, decimal point and group separator (made to differ from the
    // point as the field needs).
    ovkuiNumericBehavior(char negative_sign = '-', char decimal_point = '.', char group_separator = ',');

    // ---- Configuration; each returns whether the filtered text may have changed (revalidate then).
    bool ChangeFlags(std::uint32_t add);
    bool SetWholeDigits(int n);
    bool SetDecimalPlaces(int n);
    void SetDigitsPerGroup(int n) { m_digits_per_group = n; }
    void SetPrefix(const std::string& prefix) { m_prefix = prefix; }
    void SetRange(double minimum, double maximum);
    std::uint32_t flags() const { return m_flags; }

    // ---- Text functions.
    // The text the field should hold for text.
    std::string FilteredText(const std::string& text, bool regrouping = false) const;
    std::string DigitsOnly(const std::string& text) const;
    int CountSeparators(const std::string& text) const;
    std::string GroupedText(const std::string& text) const;
    std::string DoubleText(double v) const;
    static std::string IntText(int n);
    double ValueAsDouble(const std::string& text) const;
    bool InRange(const std::string& text) const;
    // The message for a value outside the bounds that are set.
    std::string InvalidText() const;

    // ---- Keys.
    // A typed character (printable, or a control character such as backspace 0x08).
    key_result HandleChar(const state& s, char c) const;
    // The Delete key.
    key_result HandleDelete(const state& s) const;
    // Leaving the field with text.
    leave_result HandleKillFocus(const std::string& text) const;

  private:
    static bool _printable(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }
    // The edit control's own handling: the selection replaced by what, caret after it.
    static state _replace(const state& s, const std::string& what);
    static state _backspace(const state& s);
    static state _delete(const state& s);
    // The selection becomes the character at the caret (unless it reaches the end), then replaced by c.
    static state _overwrite(const state& s, char c);
    // Re-filters after an insertion or deletion and keeps the selection on the same characters.
    state _regroup(const state& s, int separators_before) const;
    key_result _handle_prefix(const state& s, char c) const;
    key_result _handle_sign(const state& s) const;
    key_result _handle_point(const state& s) const;
    key_result _handle_digit(const state& s, char c) const;
    std::string _clamped(const std::string& text) const;
    int _whole_digit_count(const std::string& text) const;
    bool _has_min() const { return m_minimum > std::numeric_limits<double>::lowest(); }
    bool _has_max() const { return m_maximum < std::numeric_limits<double>::max(); }

    std::uint32_t m_flags = 0;
    int m_whole_digits = 9;
    int m_decimal_places = 4;
    char m_negative_sign;
    char m_decimal_point;
    char m_group_separator;
    int m_digits_per_group = 0;
    std::string m_prefix;
    double m_minimum = std::numeric_limits<double>::lowest();
    double m_maximum = std::numeric_limits<double>::max();
};
