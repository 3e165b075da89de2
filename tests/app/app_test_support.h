// Helpers of the GUI suite: a field state written as text with "|" for the caret and "[...]" for a
// selection, and a catcher that answers the message boxes a test's click opens (their loop would block the
// test otherwise) and keeps their texts.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <string>

#include "ovkuiNumericBehavior.h"

namespace app_test {

// "12|34" is text "1234" with the caret at 2; "1[23]4" selects "23".
ovkuiNumericBehavior::state parse_state(const std::string& marked);
std::string mark_state(const ovkuiNumericBehavior::state& s);

// While it lives, every modal message box that comes up is closed with its first button, and its text
// recorded.
class modal_catcher : public QObject {
  public:
    modal_catcher();
    const QStringList& texts() const { return m_texts; }

  private:
    void _poll();
    QTimer m_timer;
    QStringList m_texts;
};

}  // namespace app_test
