// The zandrel desktop program: the crash handler first, then the graphical session, which is required:
// without one the program says so in one line and exits with status 1 instead of crashing in the platform
// plugin. Qt's own texts speak the program's language from here on.
#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>

#include "CzandrelApp.h"
#include "platform/crash_handler.h"
#include "qt_language.h"

namespace {

const char k_no_session[] =
    "zandrel: no graphical session (DISPLAY or WAYLAND_DISPLAY unset or unreachable); the program needs "
    "one\n";

// While the platform plugin starts, its complaints are held back and a fatal failure becomes the one line
// above; afterwards Qt's default handling applies.
void platform_start_handler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        std::fputs(k_no_session, stderr);
        std::_Exit(1);
    }
}

bool session_named() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    if (ovkplatform::crash_handler::install() != 0) {
        std::fputs("zandrel: the crash handler could not be installed; going on without it\n", stderr);
    }
    if (!session_named()) {
        std::fputs(k_no_session, stderr);
        return 1;
    }
    qInstallMessageHandler(platform_start_handler);
    QApplication qt(argc, argv);
    qInstallMessageHandler(nullptr);
    QApplication::setApplicationName(QStringLiteral("zandrel"));
    qt_language::install();

    CzandrelApp app;
    return app.InitInstance();
}
