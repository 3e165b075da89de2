// Helpers of the GUI suite: answering the next modal message box from the event loop, waiting for a
// condition while events run, running the program's loop through timed steps, the question of "退出" wherever
// it stands, and a private working and state directory for a test.
#include "gui_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>
#include <climits>

#include "CzandrelDlg.h"

namespace app_test {

message_box_answerer::message_box_answerer(QString button) : m_button(std::move(button)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { _poll(); });
    m_timer.start(20);
}

void message_box_answerer::_poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    QAbstractButton* button = button_of(*box, m_button);
    if (button == nullptr) return;
    m_text = box->text();
    m_details = box->detailedText();
    m_window_icon = box->windowIcon();
    m_answered = true;
    m_timer.stop();
    button->click();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(5000);
    }
    return true;
}

QAbstractButton* button_of(const QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons()) {
        if (QString(button->text()).remove(QLatin1Char('&')) == text) return button;
    }
    return nullptr;
}

loop_end run_steps(const std::vector<std::function<void()>>& steps) {
    loop_end end;
    // The timers go with the run.
    QObject scope;
    int at = 0;
    for (const auto& step : steps) {
        QTimer::singleShot(at, &scope, step);
        at += 200;
    }
    QTimer::singleShot(at + 20000, &scope, [&end] {
        end.fell_back = true;
        QCoreApplication::exit(1);
    });
    end.status = QApplication::exec();
    return end;
}

QList<QMessageBox*> shown_exit_questions() {
    QList<QMessageBox*> shown;
    for (QWidget* w : QApplication::allWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box != nullptr && box->isVisible() &&
            box->text() == QStringLiteral("退出后将无法提供多级协议代理服务，您确认要退出软件吗？")) {
            shown << box;
        }
    }
    return shown;
}

std::vector<std::function<void()>> ask_exit_while_hidden(CzandrelDlg& main_window) {
    return {[&main_window] {
                // As the window's close does where a notification area exists (the offscreen platform has
                // none).
                main_window.hide();
                main_window.exit_action()->trigger();
            },
            [&main_window] { main_window.show_action()->trigger(); }};
}

private_dirs::private_dirs() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) m_old_cwd = cwd;
    ::setenv("XDG_STATE_HOME", m_dir.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    if (::chdir(m_dir.path().c_str()) != 0) ADD_FAILURE() << "chdir " << m_dir.path();
}

private_dirs::~private_dirs() {
    if (!m_old_cwd.empty() && ::chdir(m_old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
}

}  // namespace app_test
