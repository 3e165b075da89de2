// Helpers of the GUI suite: marked field states and the message box catcher.
#include "app/app_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

namespace app_test {

// Walks the marked text once, and each marker takes the plain text's length so far as its
// position. For example, "1[23]4" gives text "1234" with start 1 and end 3.
ovkuiNumericBehavior::state parse_state(const std::string& marked) {
    ovkuiNumericBehavior::state s;
    for (char c : marked) {
        const int here = static_cast<int>(s.text.size());
        if (c == '|') {
            s.start = s.end = here;
        } else if (c == '[') {
            s.start = here;
        } else if (c == ']') {
            s.end = here;
        } else {
            s.text += c;
        }
    }
    return s;
}

std::string mark_state(const ovkuiNumericBehavior::state& s) {
    std::string out = s.text;
    if (s.start == s.end) return out.insert(static_cast<std::size_t>(s.start), 1, '|');
    // The "]" goes in before the "[" so that s.end still counts only plain characters; inserting
    // "[" first would push the end one place too far. For example, 1..3 on "1234" gives "123]4",
    // then "1[23]4".
    out.insert(static_cast<std::size_t>(s.end), 1, ']');
    return out.insert(static_cast<std::size_t>(s.start), 1, '[');
}

modal_catcher::modal_catcher() {
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &modal_catcher::_poll);
    m_timer.start();
}

// Runs every 10 ms. Closing the box ends its modal loop, so the click that opened it can return. A
// box with no buttons is ended with done(0).
void modal_catcher::_poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    m_texts << box->text();
    const QList<QAbstractButton*> buttons = box->buttons();
    if (!buttons.isEmpty()) {
        buttons.front()->click();
    } else {
        box->done(0);
    }
}

}  // namespace app_test
