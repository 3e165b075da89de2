// Helpers of the GUI suite: answering the next modal message box from the event loop, waiting for a
// condition while events run, running the program's loop through timed steps, the question of "退出" wherever
// it stands, and a private working and state directory for a test.
#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

#include "support/temp_dir.h"

class CzandrelDlg;
class QAbstractButton;
class QMessageBox;

// Texts in test failures as readable UTF-8.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace app_test {

// What the version link says when the running version is the latest, and when the check failed.
inline const QString k_version_latest = QStringLiteral("当前版本已经是最新版本！");
inline const QString k_version_failed = QStringLiteral("检测新版本失败，请确认网络是否正常！");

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

// box's button whose text, without its "&" mnemonic marks, is text; null when it has none.
QAbstractButton* button_of(const QMessageBox& box, const QString& text);

// How QApplication::exec ended: its status, and whether the fall-back ended it (nothing else did in 20 s).
struct loop_end {
    int status = -1;
    bool fell_back = false;
};

// Runs QApplication::exec with steps 200 ms apart, each from the loop the one before it opened (a dialog's
// exec runs the rest), until something ends the loop or the 20 s fall-back does.
loop_end run_steps(const std::vector<std::function<void()>>& steps);

// The questions of "退出" shown now, open below other modal windows too (the program asks one at most).
QList<QMessageBox*> shown_exit_questions();

// Two steps for run_steps: "退出" from main_window's icon menu while the window is hidden to the notification
// area, then "显示主界面", which brings the window back while the question stays open.
std::vector<std::function<void()>> ask_exit_while_hidden(CzandrelDlg& main_window);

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
