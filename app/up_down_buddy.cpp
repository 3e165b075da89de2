// The up and down arrows beside a numeric field.
#include "up_down_buddy.h"

#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "ovkuiNumericEdit.h"
#include "widget_accessibility.h"

up_down_buddy::up_down_buddy(QWidget* parent)
    : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
    // Registers the spin-box interface before assistive technology can ask for this widget; later
    // calls do nothing.
    widget_accessibility::install();
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    setStepNames(QStringLiteral("加 1"), QStringLiteral("减 1"));
    for (QToolButton* b : {m_up, m_down}) {
        b->setAutoRepeat(true);
        // NoFocus keeps the keyboard focus and caret in the field while the arrows are clicked.
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedHeight(11);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_up);
    layout->addWidget(m_down);
    connect(m_up, &QToolButton::clicked, this, [this] { step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
}

void up_down_buddy::setBuddy(ovkuiNumericEdit* buddy) {
    // Taking the filter off the previous field stops its Up and Down keys from still stepping
    // through this widget.
    if (m_buddy != nullptr) m_buddy->removeEventFilter(this);
    m_buddy = buddy;
    if (m_buddy != nullptr) m_buddy->installEventFilter(this);
}

void up_down_buddy::setRange(int minimum, int maximum) {
    m_minimum = minimum;
    // An inverted range collapses to the minimum: setRange(10, 5) gives 10..10.
    m_maximum = std::max(minimum, maximum);
}

void up_down_buddy::setStepNames(const QString& up, const QString& down) {
    m_up->setAccessibleName(up);
    m_down->setAccessibleName(down);
}

void up_down_buddy::step(int delta) {
    if (m_buddy == nullptr || !isEnabled()) return;
    const std::string digits = m_buddy->DigitsOnly();
    long long value = m_minimum;
    // The whole text must parse as an integer. "12" steps to 13, while an empty text or "1.5" (the
    // decimal point stops from_chars) resets to the minimum without adding delta.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        value = m_minimum;
    } else {
        value += delta;
    }
    // Clamping happens in long long, so a parsed value beyond int, such as 5000000000, lands on
    // the maximum before the cast.
    m_buddy->SetValueInt(static_cast<int>(std::clamp<long long>(value, m_minimum, m_maximum)));
}

bool up_down_buddy::eventFilter(QObject* watched, QEvent* event) {
    // A read-only field lets Up and Down through. Otherwise they are consumed, so the line edit
    // never sees them.
    if (watched == m_buddy && event->type() == QEvent::KeyPress && !m_buddy->isReadOnly()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            step(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void up_down_buddy::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // The arrows follow the widget's own state. Up and Down in the field are still swallowed
        // while it is disabled, but step then changes nothing.
        m_up->setEnabled(isEnabled());
        m_down->setEnabled(isEnabled());
    }
    QWidget::changeEvent(event);
}
