// Which thread is the GUI thread.
#include "gui_thread.h"

#include <QCoreApplication>
#include <QThread>

bool gui_thread::current() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}
