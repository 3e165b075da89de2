// Helpers of the GUI suite: answering the next modal message box from the event loop, waiting for a
// condition while events run, and a private working and state directory for a test.
#pragma once

#include <QIcon>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <ostream>

#include "support/temp_dir.h"

// Texts in test failures as readable UTF-8.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace app_test {

// Waits (events running) for the next modal message box, records its text, detailed text and window icon and
// clicks the button whose text, without its "&" mnemonic marks, is button. Answers one box, then stops; a
// box that never comes leaves text() empty.
class message_box_answerer {
  public:
    explicit message_box_answerer(QString button);
    message_box_answerer(const message_box_answerer&) = delete;
    message_box_answerer& operator=(const message_box_answerer&) = delete;

    bool answered() const { return m_answered; }
    const QString& text() const { return m_text; }
    const QString& details() const { return m_details; }
    // The box's window icon (the title bar's and the task bar's).
    const QIcon& window_icon() const { return m_window_icon; }

  private:
    void _poll();

    QString m_button;
    QString m_text;
    QString m_details;
    QIcon m_window_icon;
    bool m_answered = false;
    QTimer m_timer;
};

// Runs the event loop until done() or timeout; done()'s last value.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// A temporary directory that is the current directory and $XDG_STATE_HOME and $XDG_RUNTIME_DIR while the
// object lives (the program's configuration, log and lock land there); the previous ones come back after.
class private_dirs {
  public:
    private_dirs();
    ~private_dirs();
    private_dirs(const private_dirs&) = delete;
    private_dirs& operator=(const private_dirs&) = delete;

    const zandrel_test::temp_dir& dir() const { return m_dir; }

  private:
    zandrel_test::temp_dir m_dir{"zandrel-app"};
    std::string m_old_cwd;
};

}  // namespace app_test
