// The program's only top-level window: the settings tab, the about and feedback buttons, the web and
// version links, and the notification-area icon with its menu. Closing it hides it; the program ends
// only through "退出".
#pragma once

#include <QDialog>

#include "version_answer.h"

class QAction;
class QGridLayout;
class link_label;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;

class CzandrelDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CzandrelDlg(QWidget* parent = nullptr);
    ~CzandrelDlg() override;

    // The version link: its accessible name is its text. GUI thread.
    const link_label* version_link() const { return m_version_link; }
    QSystemTrayIcon* tray_icon() const { return m_tray; }
    QAction* show_action() const { return m_show_action; }
    QAction* exit_action() const { return m_exit_action; }

  protected:
    // Hides the window (minimises it when no notification area exists), unless the program is quitting.
    void closeEvent(QCloseEvent* event) override;
    // Enter and Escape do nothing here.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void _init_pages();
    QWidget* _create_links_and_buttons();
    void _init_tray();
    void _set_version_link(const version_answer::link& link);

    // "显示主界面" and a left click on the icon: the window comes back, restored and on top.
    void _show_main_window();
    // "退出": asks first; on yes the window lets itself close and the application quits.
    void _on_exit();

    QTabWidget* m_tab = nullptr;
    QGridLayout* m_links = nullptr;
    link_label* m_version_link = nullptr;
    QPushButton* m_about_button = nullptr;
    QPushButton* m_suggestion_button = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_tray_menu = nullptr;
    QAction* m_show_action = nullptr;
    QAction* m_exit_action = nullptr;
    bool m_quitting = false;
};
