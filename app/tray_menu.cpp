// The notification-area icon's menu, kept open through the late notice of a hidden window's lost focus.
#include "tray_menu.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QWindow>

tray_menu::tray_menu(const QString& title, QWidget* parent) : QMenu(title, parent) {
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { m_focus_loss_pending = false; });
}

void tray_menu::showEvent(QShowEvent* event) {
    m_focus_loss_pending = focus_loss_pending();
    QMenu::showEvent(event);
}

void tray_menu::closeEvent(QCloseEvent* event) {
    // The application turns inactive on that notice and closes its pop-ups before it says so to anyone; Qt
    // asks again a bounded number of times and leaves a menu that refuses open.
    if (m_focus_loss_pending && QGuiApplication::applicationState() != Qt::ApplicationActive) {
        event->ignore();
        return;
    }
    QMenu::closeEvent(event);
}

bool tray_menu::focus_loss_pending() {
    const QWindow* focus = QGuiApplication::focusWindow();
    // Hidden by the program, or unmapped by the window manager (minimised or otherwise), which leaves it
    // visible to Qt but no longer exposed.
    return focus != nullptr && (!focus->isVisible() || !focus->isExposed() ||
                                focus->windowStates().testFlag(Qt::WindowMinimized));
}
