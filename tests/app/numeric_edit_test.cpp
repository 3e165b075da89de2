// The numeric edit: its rules as tables of (text, selection, key) -> (text, selection, accepted), the
// filtered text of set and pasted texts and the leave checks; then a few keys, pastes and a leave through
// the real widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "app/app_test_support.h"
#include "ovkuiNumericBehavior.h"
#include "ovkuiNumericEdit.h"

namespace {

using B = ovkuiNumericBehavior;
using app_test::mark_state;
using app_test::parse_state;

// The settings page's port field.
B port_rules() {
    // Flags are added one ChangeFlags call at a time; the table below expects that, with zero
    // decimal places, a sixth digit after a full five-digit field is still refused although
    // PointAfterFullWhole is on.
    B b;
    b.ChangeFlags(B::PointAfterFullWhole);
    b.SetWholeDigits(5);
    b.SetDecimalPlaces(0);
    // NoNegative comes after SetWholeDigits because SettingWholeDigitsAllowsTheSignAgain expects
    // SetWholeDigits to let "-5" through again, so setting it first would be undone.
    b.ChangeFlags(B::NoNegative);
    return b;
}

// Signed, 2 decimals, groups of 3.
B money_rules() {
    // No whole-digit limit and no NoNegative, so the sign is accepted; the rows expect "," between
    // groups, e.g. "1234567" becomes "1,234,567".
    B b;
    b.SetDecimalPlaces(2);
    b.SetDigitsPerGroup(3);
    return b;
}

// 3 whole digits, 2 decimals, a digit past a full whole part starts the decimals.
B short_rules() {
    // With a full three-digit whole part, a typed digit inserts the point first: "123|" plus '4'
    // becomes "123.4|".
    B b;
    b.SetWholeDigits(3);
    b.SetDecimalPlaces(2);
    b.ChangeFlags(B::PointAfterFullWhole);
    return b;
}

// The "$" is put in front of any number: an empty field plus '5' becomes "$5|", and typing "$" at
// the front only moves the caret past it.
B prefix_rules() {
    B b;
    b.SetPrefix("$");
    return b;
}

// The loop routes this value to HandleDelete; every other key, backspace included, goes to
// HandleChar.
constexpr char k_delete = 0x7f;  // the Delete key in the tables
constexpr char k_backspace = '\b';

// One row: before and after use the notation of parse_state and mark_state, where "|" is the caret
// and "[...]" a selection; rules is a factory so each row starts from fresh rules.
struct key_case {
    const char* what;
    std::function<B()> rules;
    const char* before;
    char key;
    const char* after;
    bool accepted;
};

TEST(NumericRules, KeysChangeTextAndSelection) {
    const key_case cases[] = {
        {"port: digit into empty", port_rules, "|", '5', "5|", true},
        {"port: sign refused", port_rules, "80|", '-', "80|", false},
        {"port: point refused", port_rules, "80|", '.', "80|", false},
        {"port: letter refused", port_rules, "8|0", 'a', "8|0", false},
        {"port: space refused", port_rules, "80|", ' ', "80|", false},
        {"port: sixth digit at the end dropped", port_rules, "12345|", '6', "12345|", false},
        {"port: digit inside a full field overwrites", port_rules, "12|345", '9', "129|45", true},
        {"port: over a selection inside a full field only the caret's digit", port_rules, "1[23]45", '9',
         "19|345", true},
        {"port: a selection up to the end is replaced", port_rules, "[12345]", '9', "9|", true},
        {"port: digit in the middle of a short field", port_rules, "12|4", '3', "123|4", true},
        {"port: backspace", port_rules, "123|45", k_backspace, "12|45", true},
        {"port: backspace at the start", port_rules, "|12", k_backspace, "|12", true},
        {"port: backspace over a selection", port_rules, "1[23]45", k_backspace, "1|45", true},
        {"port: delete", port_rules, "12|345", k_delete, "12|45", true},
        {"port: delete at the end", port_rules, "12345|", k_delete, "12345|", true},
        {"port: delete a selection up to the end", port_rules, "12[345]", k_delete, "12|", true},
        {"groups: a digit regroups, caret stays behind it", money_rules, "1,234|", '5', "12,345|", true},
        {"groups: a new group shifts the caret", money_rules, "123|", '4', "1,234|", true},
        {"groups: delete before a separator takes it and the next digit", money_rules, "12|,345", k_delete,
         "1,|245", true},
        {"groups: backspace merges groups", money_rules, "1,234|", k_backspace, "123|", true},
        {"sign: typed at the front", money_rules, "|123", '-', "-|123", true},
        {"sign: typed inside toggles on", money_rules, "12|3", '-', "-12|3", true},
        {"sign: typed inside toggles off", money_rules, "-12|3", '-', "12|3", true},
        {"sign: over an existing sign", money_rules, "|-12", '-', "-|12", true},
        {"point: typed once", money_rules, "12|", '.', "12.|", true},
        {"point: a second one jumps behind the first", money_rules, "1.5|", '.', "1.|5", true},
        {"point: over a selection holding the point", money_rules, "1[.5]", '.', "1.|", true},
        {"decimals: taken below the limit", money_rules, "1.|2", '7', "1.7|2", true},
        {"decimals: full, at the end dropped", money_rules, "1.25|", '3', "1.25|", false},
        {"decimals: full, inside overwrites", money_rules, "1.2|5", '3', "1.23|", true},
        {"full whole part: a digit behind it starts the decimals", short_rules, "123|", '4', "123.4|", true},
        {"full whole part: without the flag dropped", port_rules, "12345|", '4', "12345|", false},
        {"prefix: a digit completes it", prefix_rules, "|", '5', "$5|", true},
        {"prefix: its own character steps over it", prefix_rules, "|$5", '$', "$|5", true},
        {"prefix: anything else dropped", prefix_rules, "|$5", 'x', "|$5", false},
        {"prefix: delete inside it with text behind ignored", prefix_rules, "|$5", k_delete, "|$5", false},
    };
    // Each row builds its own rules and state, so no row sees another's changes; the row's what is
    // streamed into both expectations to name it on failure.
    for (const key_case& c : cases) {
        const B b = c.rules();
        const B::state before = parse_state(c.before);
        const B::key_result r = c.key == k_delete ? b.HandleDelete(before) : b.HandleChar(before, c.key);
        EXPECT_EQ(mark_state(r.after), c.after) << c.what;
        EXPECT_EQ(r.accepted, c.accepted) << c.what;
    }
}

// Each key's result becomes the next state, starting from a default state, so regrouping is
// checked after every digit and the caret ends behind the last one.
TEST(NumericRules, TypingGroupsAsItGoes) {
    const B b = money_rules();
    B::state s;
    for (char c : std::string("1234567")) s = b.HandleChar(s, c).after;
    EXPECT_EQ(mark_state(s), "1,234,567|");
}

TEST(NumericRules, FilteredTextOfSetAndPastedTexts) {
    // PadDecimalsAlways pads any filtered text to two decimals ("7" becomes "7.00"), but an empty
    // text stays empty rather than becoming "0.00".
    B padded;
    padded.SetDecimalPlaces(2);
    padded.ChangeFlags(B::PadDecimalsAlways);
    const struct {
        const char* what;
        B rules;
        const char* in;
        const char* out;
    } cases[] = {
        {"port: letters dropped", port_rules(), "8080abc", "8080"},
        {"port: digits beyond five dropped", port_rules(), "1234567", "12345"},
        {"port: everything after a point dropped", port_rules(), "80.5", "80"},
        {"port: a spin's thousands separator", port_rules(), "39,191", "39191"},
        {"port: sign dropped", port_rules(), "-80", "80"},
        {"port: empty stays empty", port_rules(), "", ""},
        {"padded decimals", padded, "7", "7.00"},
        {"padded decimals: nothing to pad", padded, "", ""},
        {"groups", money_rules(), "1234567", "1,234,567"},
        {"groups with sign and decimals", money_rules(), "-1234.567", "-1,234.56"},
        {"a lone sign is no number", money_rules(), "-", ""},
        {"prefix in front", prefix_rules(), "12", "$12"},
    };
    // FilteredText works on a whole string, not key by key; e.g. "-1234.567" under money_rules
    // gives "-1,234.56", the third decimal cut rather than rounded.
    for (const auto& c : cases) EXPECT_EQ(c.rules.FilteredText(c.in), c.out) << c.what;
}

// Default rules: DoubleText writes no trailing zeros or point for whole values, and ValueAsDouble
// drops group separators and reads an empty text as 0.
TEST(NumericRules, DoubleTextAndValues) {
    const B b;
    EXPECT_EQ(b.DoubleText(1.5), "1.5");
    EXPECT_EQ(b.DoubleText(100), "100");
    EXPECT_EQ(b.DoubleText(0), "0");
    EXPECT_EQ(b.DoubleText(-2.25), "-2.25");
    EXPECT_DOUBLE_EQ(b.ValueAsDouble("-1,234.5"), -1234.5);
    EXPECT_DOUBLE_EQ(b.ValueAsDouble(""), 0);
    const B comma(',', ',', ',');  // a decimal comma moves the group separator to "."
    EXPECT_DOUBLE_EQ(comma.ValueAsDouble("1.234,5"), 1234.5);
}

TEST(NumericRules, LeavingTheField) {
    // Integer rules for 1 to 65535 plus the flags under test, so each row varies only the leave
    // behaviour.
    auto ranged = [](std::uint32_t flags) {
        B b;
        b.SetDecimalPlaces(0);
        b.SetRange(1, 65535);
        b.ChangeFlags(flags);
        return b;
    };
    B strip;
    strip.ChangeFlags(B::StripZerosOnLeave);
    B pad_whole;
    pad_whole.SetWholeDigits(3);
    pad_whole.ChangeFlags(B::PadWholeOnLeave);
    B pad_decimals;
    pad_decimals.SetDecimalPlaces(2);
    pad_decimals.ChangeFlags(B::PadDecimalsOnLeave);
    // The expected leave_result is brace-initialized in the order text, beep, report, refocus;
    // rows that leave the last fields out expect their defaults, which the "nothing" rows rely on.
    // Note the "message needs refocus" row: MessageIfOutOfRange alone reports nothing.
    const struct {
        const char* what;
        B rules;
        const char* in;
        B::leave_result out;
    } cases[] = {
        {"port field: no leave bits, nothing happens", port_rules(), "0", {"0"}},
        {"port field: empty", port_rules(), "", {""}},
        {"out of range: message and focus back",
         ranged(B::RefocusIfOutOfRange | B::MessageIfOutOfRange),
         "0",
         {"0", false, true, true}},
        {"in range: nothing", ranged(B::RefocusIfOutOfRange | B::MessageIfOutOfRange), "80", {"80"}},
        {"message needs refocus", ranged(B::MessageIfOutOfRange), "0", {"0"}},
        {"beep", ranged(B::BeepIfOutOfRange), "70000", {"70000", true, false, false}},
        {"clamp above", ranged(B::ClampIfOutOfRange), "70000", {"65535"}},
        {"clamp below", ranged(B::ClampIfOutOfRange), "0", {"1"}},
        {"empty: beep and focus back",
         ranged(B::BeepIfEmpty | B::RefocusIfEmpty),
         "",
         {"", true, false, true}},
        {"empty: not checked", ranged(B::RefocusIfEmpty | B::NoLeaveCheckIfEmpty), "", {""}},
        {"empty: clamped to the minimum", ranged(B::ClampIfEmpty), "", {"1"}},
        {"strip leading zeros", strip, "007", {"7"}},
        {"strip to one zero", strip, "000", {"0"}},
        {"strip keeps sign and decimals", strip, "-00.5", {"-0.5"}},
        {"pad the whole part", pad_whole, "5", {"005"}},
        {"pad the decimals", pad_decimals, "5", {"5.00"}},
        {"pad an empty field", pad_decimals, "", {"0.00"}},
    };
    // HandleKillFocus takes only the text and returns all four outcomes, so every field is checked
    // in each row.
    for (const auto& c : cases) {
        const B::leave_result r = c.rules.HandleKillFocus(c.in);
        EXPECT_EQ(r.text, c.out.text) << c.what;
        EXPECT_EQ(r.beep, c.out.beep) << c.what;
        EXPECT_EQ(r.report, c.out.report) << c.what;
        EXPECT_EQ(r.refocus, c.out.refocus) << c.what;
    }
}

// InvalidText treats a lower bound of lowest() or an upper bound of max() as unset: 0.5 to max()
// names only the lower bound, and both extremes give the general message.
TEST(NumericRules, MessageNamesTheBoundsThatAreSet) {
    B b;
    b.SetRange(1, 65535);
    EXPECT_EQ(b.InvalidText(), "Please specify a numeric value between 1 and 65535.");
    b.SetRange(0.5, std::numeric_limits<double>::max());
    EXPECT_EQ(b.InvalidText(), "Please specify a numeric value greater than or equal to 0.5.");
    b.SetRange(std::numeric_limits<double>::lowest(), 10);
    EXPECT_EQ(b.InvalidText(), "Please specify a numeric value less than or equal to 10.");
    b.SetRange(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
    EXPECT_EQ(b.InvalidText(), "Please specify a valid numeric value.");
}

// NoNegative filters the sign out until SetWholeDigits; that call returns true the first time and
// false when the same count of 9 is set again.
TEST(NumericRules, SettingWholeDigitsAllowsTheSignAgain) {
    B b;
    b.ChangeFlags(B::NoNegative);
    EXPECT_EQ(b.FilteredText("-5"), "5");
    EXPECT_TRUE(b.SetWholeDigits(9));
    EXPECT_EQ(b.FilteredText("-5"), "-5");
    EXPECT_FALSE(b.SetWholeDigits(9));
}

// ---- Through the widget ----

class NumericEditWidget : public ::testing::Test {
  protected:
    // The second line edit exists so the focus can leave the numeric edit; the window must be
    // active before keys and focus changes reach it, and the failed ASSERT in SetUp ends the test
    // before its body runs.
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        port = new ovkuiNumericEdit(&window);
        other = new QLineEdit(&window);
        layout->addWidget(port);
        layout->addWidget(other);
        // Same settings and order as port_rules, through the widget's own setters.
        port->ChangeFlags(B::PointAfterFullWhole);
        port->SetWholeDigits(5);
        port->SetDecimalPlaces(0);
        port->ChangeFlags(B::NoNegative);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        port->setFocus();
    }

    // The window parents the layout and both edits, so port and other are non-owning pointers
    // destroyed with it.
    QWidget window;
    ovkuiNumericEdit* port = nullptr;
    QLineEdit* other = nullptr;
};

// Letters, the sign, the point and the space are refused, leaving "8080"; "1" then fills the fifth
// digit and "2" is dropped. At Home the field is full, so '9' overwrites the first digit, giving
// "90801" with the caret at 1; Delete then removes the "0" after it ("9801") and Backspace the "9"
// before it ("801").
TEST_F(NumericEditWidget, TypedKeysFollowTheRules) {
    QTest::keyClicks(port, "8a0-8. 0");
    EXPECT_EQ(port->text(), "8080");
    QTest::keyClicks(port, "12");
    EXPECT_EQ(port->text(), "80801") << "the sixth digit is dropped";
    QTest::keyClick(port, Qt::Key_Home);
    QTest::keyClick(port, Qt::Key_9);
    EXPECT_EQ(port->text(), "90801");
    EXPECT_EQ(port->cursorPosition(), 1);
    QTest::keyClick(port, Qt::Key_Delete);
    QTest::keyClick(port, Qt::Key_Backspace);
    EXPECT_EQ(port->text(), "801");
}

// Each paste starts from a cleared field so the previous row's digits cannot fill the five places;
// the results match the FilteredText rows of port_rules.
TEST_F(NumericEditWidget, PastedAndSetTextsAreFiltered) {
    const struct {
        const char* pasted;
        const char* result;
    } cases[] = {{"8080abc", "8080"}, {"1234567", "12345"}, {"80.5", "80"}};
    for (const auto& c : cases) {
        port->clear();
        QApplication::clipboard()->setText(QString::fromLatin1(c.pasted));
        QTest::keyClick(port, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(port->text(), c.result) << c.pasted;
    }
    // setText goes through the same filter, dropping the thousands separator, and SetValueInt
    // writes the plain integer.
    port->setText("39,191");
    EXPECT_EQ(port->text(), "39191");
    port->SetValueInt(80);
    EXPECT_EQ(port->DigitsOnly(), "80");
}

// port_rules set no range and no leave flags, so leaving with "0" must show no box and keep the
// text; the short wait gives a queued box time to appear.
TEST_F(NumericEditWidget, LeavingAPortFieldShowsNothing) {
    app_test::modal_catcher boxes;
    port->setText("0");
    other->setFocus();
    ASSERT_TRUE(other->hasFocus());
    QTest::qWait(50);
    EXPECT_TRUE(boxes.texts().isEmpty());
    EXPECT_EQ(port->text(), "0");
}

// With a range and both flags, leaving with "0" shows the message built by InvalidText for 1 to
// 65535; the waits allow up to 10 s because the box and the refocus come through the event loop,
// not during setFocus.
TEST_F(NumericEditWidget, LeavingOutOfRangeShowsTheMessageAndTakesTheFocusBack) {
    port->SetRange(1, 65535);
    port->ChangeFlags(B::RefocusIfOutOfRange | B::MessageIfOutOfRange);
    app_test::modal_catcher boxes;
    port->setText("0");
    other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.texts().isEmpty(); }, 10000));
    EXPECT_EQ(boxes.texts(), QStringList{"Please specify a numeric value between 1 and 65535."});
    // The box took the activation; the field is the window's focus again when it comes back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.focusWidget() == port; }, 10000));
}

}  // namespace
