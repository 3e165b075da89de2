// Where the user is: whether a window is on the screen there, and bringing a window there.
#include "user_workspace.h"

#include <QWidget>
#include <QWindow>

bool user_workspace::shows(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    return window.isVisible() && handle != nullptr && handle->isExposed();
}

void user_workspace::bring(QWidget& window) {
    if (window.isVisible() && !shows(window)) window.hide();
    window.showNormal();
    window.raise();
    window.activateWindow();
}
