// Helpers of the GUI suite: answering the next modal message box from the event loop, waiting for a
// condition while events run, and a private working and state directory for a test.
#include "gui_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>
#include <climits>

namespace app_test {

message_box_answerer::message_box_answerer(QString button) : m_button(std::move(button)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { _poll(); });
    m_timer.start(20);
}

void message_box_answerer::_poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && box->isVisible()) {
        for (QAbstractButton* button : box->buttons()) {
            if (QString(button->text()).remove(QLatin1Char('&')) != m_button) continue;
            m_text = box->text();
            m_details = box->detailedText();
            m_window_icon = box->windowIcon();
            m_answered = true;
            m_timer.stop();
            button->click();
            return;
        }
    }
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
