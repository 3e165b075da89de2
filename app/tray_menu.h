// The notification-area icon's menu. Opened while the program's last shown window has just gone from the
// screen (hidden, minimised, or unmapped by the window manager in any other way), it stays open through the
// late notice of that window's lost focus, which would otherwise close it under the user's
// pointer: Qt's X11 plugin reports a lost focus only after 100 ms without a new one, and Qt closes every
// pop-up when the application turns inactive. Any other close (a choice, a click elsewhere, Escape, the
// program's exit) goes through as in every menu.
#pragma once

#include <QMenu>

class tray_menu : public QMenu {
    Q_OBJECT

  public:
    explicit tray_menu(const QString& title, QWidget* parent = nullptr);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // A window gone from the screen still holding the focus means the notice of its lost focus is yet to
    // come.
    static bool focus_loss_pending();

    // Set when the menu opens before that notice; the next change of the focus window (the notice itself,
    // or the menu's own focus) ends it.
    bool m_focus_loss_pending = false;
};
