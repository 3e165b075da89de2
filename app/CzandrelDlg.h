// The program's only top-level window: the settings tab, the about and feedback buttons, the web and
// version links, and the notification-area icon with its menu. Closing it hides it; the program ends
// only through "退出".
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "version_answer.h"

class CDlgProxy;
class QAbstractButton;
class QAction;
class link_label;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class tray_menu;

namespace ovkcppnet {
class ovksession;
}
namespace ovkproduct {
class util_settings;
}

class CzandrelDlg : public QDialog {
    Q_OBJECT

  public:
    // settings names the update server (without one, the maker's web host on port 80) and the feedback
    // account. The version check starts at once through the running service named by the environment
    // entry "nsid.mng.http".
    explicit CzandrelDlg(const ovkproduct::util_settings& settings, QWidget* parent = nullptr);
    ~CzandrelDlg() override;

    // "host" or "host:port" of the update server the version check asks.
    QString update_server() const;

    // The version link: its accessible name is its text. GUI thread.
    const link_label* version_link() const { return m_version_link; }
    QSystemTrayIcon* tray_icon() const { return m_tray; }
    QAction* show_action() const { return m_show_action; }
    QAction* exit_action() const { return m_exit_action; }

    // The exit of "退出" without its question: the window lets itself close and the application quits.
    void leave();

  protected:
    // Hides the window (minimises it when no notification area exists), unless the program is quitting.
    void closeEvent(QCloseEvent* event) override;
    // Enter and Escape do nothing here.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void _init_pages();
    QWidget* _create_links_and_buttons();
    void _init_tray();
    // Tab follows the window as it reads: the tab, the page's controls, then the bottom rows left to right.
    void _init_tab_order();
    void _set_version_link(const version_answer::link& link);
    void _check_version_update();
    // The fetch's close callback, on an I/O thread of the HTTP client service (or on the thread that stops
    // it): hands the body (none after a failure) to the GUI thread, where it is dropped when the window is
    // gone by then.
    static void _on_version_response(QPointer<CzandrelDlg> dlg, ovkcppnet::ovksession* session);
    // GUI thread.
    void _on_version_answer(const std::optional<QByteArray>& body);

    // "显示主界面" and a left click on the icon: the window comes back where the user is, restored and on
    // top, with the question it waits on.
    void _show_main_window();
    // While the window is hidden to the notification area: when that area is gone (its host ended or
    // crashed), nothing could bring the window back, so it is shown.
    void _keep_reachable();
    // "退出": asks first, without a loop of its own; the answer comes in _on_exit_answered.
    void _on_exit();
    // "是" (yes) leaves at once, whatever other dialog is open; any answer lets the question go.
    void _on_exit_answered(const QAbstractButton* yes);
    void OnBnClickedButtonAbout();
    void OnBnClickedButtonSuggestion();

    const ovkproduct::util_settings& m_settings;
    std::string m_update_host;
    std::uint16_t m_update_port;
    QTabWidget* m_tab = nullptr;
    CDlgProxy* m_page = nullptr;
    link_label* m_web_link = nullptr;
    link_label* m_version_link = nullptr;
    QPushButton* m_about_button = nullptr;
    QPushButton* m_suggestion_button = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    tray_menu* m_tray_menu = nullptr;
    QAction* m_show_action = nullptr;
    QAction* m_exit_action = nullptr;
    QTimer* m_reachable = nullptr;
    // The question of "退出" while it is open (a window of its own while this one is not on the screen).
    std::unique_ptr<QMessageBox> m_exit_question;
    bool m_quitting = false;
};
