// A line edit that holds only a well-formed number: typed keys go through the numeric rules, and any other
// change (paste, cut, drop, text set by the program) is re-filtered; leaving the field applies its leave
// checks.
#include "ovkuiNumericEdit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>

#include "window_modal.h"

namespace {

// The first character of a locale text when it is ASCII, else the fallback.
char locale_char(const QString& text, char fallback) {
    // The numeric rules work on one byte per character. A locale character above ASCII, such as a
    // non-breaking space used as a separator, falls back to the default.
    return !text.isEmpty() && text.at(0).unicode() < 0x80 ? static_cast<char>(text.at(0).unicode())
                                                          : fallback;
}

// The default QLocale is read once, when the edit is built.
ovkuiNumericBehavior locale_behavior() {
    const QLocale locale;
    return ovkuiNumericBehavior(locale_char(locale.negativeSign(), '-'),
                                locale_char(locale.decimalPoint(), '.'),
                                locale_char(locale.groupSeparator(), ','));
}

}  // namespace

ovkuiNumericEdit::ovkuiNumericEdit(QWidget* parent) : QLineEdit(parent), m_behavior(locale_behavior()) {
    // Every change, whether pasted, dropped or set by the program, is refiltered, except the ones
    // _apply makes.
    connect(this, &QLineEdit::textChanged, this, [this] { _revalidate(); });
}

void ovkuiNumericEdit::ChangeFlags(std::uint32_t add) {
    // The text is revalidated only when the rules report it may have changed. SetRange does not
    // revalidate, because the range is checked only on leave.
    if (m_behavior.ChangeFlags(add)) _revalidate();
}

void ovkuiNumericEdit::SetWholeDigits(int n) {
    if (m_behavior.SetWholeDigits(n)) _revalidate();
}

void ovkuiNumericEdit::SetDecimalPlaces(int n) {
    if (m_behavior.SetDecimalPlaces(n)) _revalidate();
}

void ovkuiNumericEdit::SetRange(double minimum, double maximum) {
    m_behavior.SetRange(minimum, maximum);
}

void ovkuiNumericEdit::SetValueInt(int n) {
    setText(QString::fromStdString(ovkuiNumericBehavior::IntText(n)));
}

void ovkuiNumericEdit::SetValueDouble(double v) {
    setText(QString::fromStdString(m_behavior.DoubleText(v)));
}

double ovkuiNumericEdit::ValueAsDouble() const {
    return m_behavior.ValueAsDouble(_text());
}

std::string ovkuiNumericEdit::DigitsOnly() const {
    return m_behavior.DigitsOnly(_text());
}

void ovkuiNumericEdit::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers chord =
        event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    const int end = hasSelectedText() ? selectionEnd() : cursorPosition();
    const ovkuiNumericBehavior::state s{_text(), start, end};
    // Read-only fields and Ctrl, Alt or Meta chords go to QLineEdit unchanged, so shortcuts such
    // as paste still work. Their results are refiltered through textChanged.
    if (isReadOnly() || chord != Qt::NoModifier) {
        QLineEdit::keyPressEvent(event);
    } else if (event->key() == Qt::Key_Delete) {
        _apply(m_behavior.HandleDelete(s));
    } else if (event->key() == Qt::Key_Backspace) {
        _apply(m_behavior.HandleChar(s, '\b'));
    } else if (event->text().size() == 1 && event->text().at(0).isPrint()) {
        // Characters outside ASCII are never part of a number.
        const char16_t c = event->text().at(0).unicode();
        // A printable character outside ASCII is swallowed. Arrows and other non-printing keys
        // reach QLineEdit below.
        if (c < 0x80) _apply(m_behavior.HandleChar(s, static_cast<char>(c)));
    } else {
        QLineEdit::keyPressEvent(event);
    }
}

void ovkuiNumericEdit::focusOutEvent(QFocusEvent* event) {
    // The caret is kept across the replacement of the text.
    QLineEdit::focusOutEvent(event);
    const ovkuiNumericBehavior::leave_result r = m_behavior.HandleKillFocus(_text());
    if (r.text != _text()) {
        const int caret = cursorPosition();
        setText(QString::fromStdString(r.text));
        setCursorPosition(caret);
    }
    if (r.beep) QApplication::beep();
    if (r.report) {
        QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(),
                        QString::fromStdString(m_behavior.InvalidText()), QMessageBox::Ok, this);
        window_modal::exec(box);
    }
    // Queued: the focus change that is leaving this field is still under way.
    if (r.refocus)
        QMetaObject::invokeMethod(
            this, [this] { setFocus(); }, Qt::QueuedConnection);
}

void ovkuiNumericEdit::_apply(const ovkuiNumericBehavior::key_result& r) {
    if (!r.accepted) return;
    // The flag stops _revalidate from refiltering the rules' result. Without it, a lone '-' typed
    // into an empty field would filter to "" and vanish.
    m_applying = true;
    if (QString::fromStdString(r.after.text) != text()) setText(QString::fromStdString(r.after.text));
    m_applying = false;
    // start == end means a caret. Anything else is restored as a selection.
    if (r.after.start == r.after.end) {
        setCursorPosition(r.after.end);
    } else {
        setSelection(r.after.start, r.after.end - r.after.start);
    }
}

void ovkuiNumericEdit::_revalidate() {
    if (m_applying) return;
    const std::string filtered = m_behavior.FilteredText(_text());
    if (filtered == _text()) return;
    const int caret = cursorPosition();
    setText(QString::fromStdString(filtered));
    // The caret is capped to the new, possibly shorter, text.
    setCursorPosition(std::min(caret, static_cast<int>(filtered.size())));
}
