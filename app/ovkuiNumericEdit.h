// A line edit that holds only a well-formed number: typed keys go through the numeric rules, and any other
// change (paste, cut, drop, text set by the program) is re-filtered; leaving the field applies its leave
// checks. GUI thread only.
#pragma once

#include <QLineEdit>
#include <string>

#include "ovkuiNumericBehavior.h"

class ovkuiNumericEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit ovkuiNumericEdit(QWidget* parent = nullptr);

    // Configuration; each re-filters the text when the rules changed.
    void ChangeFlags(std::uint32_t add);
    void SetWholeDigits(int n);
    void SetDecimalPlaces(int n);
    void SetRange(double minimum, double maximum);

    void SetValueInt(int n);
    void SetValueDouble(double v);
    double ValueAsDouble() const;
    // The digits, first decimal point and sign of the text.
    std::string DigitsOnly() const;

    const ovkuiNumericBehavior& behavior() const { return m_behavior; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void _apply(const ovkuiNumericBehavior::key_result& r);
    // Sets the filtered form of the text when it differs, keeping the caret.
    void _revalidate();
    std::string _text() const { return text().toStdString(); }

    ovkuiNumericBehavior m_behavior;
    bool m_applying = false;
};
