// The up and down arrows beside a numeric field: each step sets the field's integer one higher or lower
// within the range, and the Up and Down keys in the field step as well. Assistive technology sees a spin
// box whose value is the field's text, and in it the two arrows as buttons named for what they do. GUI
// thread only.
#pragma once

#include <QWidget>

class ovkuiNumericEdit;
class QToolButton;

class up_down_buddy : public QWidget {
    Q_OBJECT

  public:
    explicit up_down_buddy(QWidget* parent = nullptr);

    // The field the arrows step; it must outlive this widget or be its sibling.
    void setBuddy(ovkuiNumericEdit* buddy);
    ovkuiNumericEdit* buddy() const { return m_buddy; }
    void setRange(int minimum, int maximum);
    // The names assistive technology gives the up and the down arrow.
    void setStepNames(const QString& up, const QString& down);
    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }

  public slots:
    // Steps the field by delta: its integer (the minimum when it has none) plus delta, kept in the range.
    void step(int delta);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    ovkuiNumericEdit* m_buddy = nullptr;
    QToolButton* m_up;
    QToolButton* m_down;
    int m_minimum = 0;
    int m_maximum = 100;
};
