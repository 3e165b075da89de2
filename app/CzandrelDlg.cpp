// The program's only top-level window: the settings tab, the about and feedback buttons, the web and
// version links, and the notification-area icon with its menu. Closing it hides it; the program ends
// only through "退出".
#include "CzandrelDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "CDlgAbout.h"
#include "CDlgProxy.h"
#include "CDlgSuggestion.h"
#include "app_icon.h"
#include "common/util/util_settings.h"
#include "dialog_keys.h"
#include "gui_thread.h"
#include "link_label.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "platform/rule_assert.h"
#include "tray_menu.h"
#include "user_workspace.h"
#include "window_modal.h"

namespace {

const char k_title[] = "zandrel 多级协议代理软件";
const char k_version_target[] = "/download/zandrel/version.txt";
// The fetch module of the HTTP client service.
const char k_fetch_bsid[] = "0x01-0x01-c";
constexpr std::chrono::milliseconds k_visibility_period{500};

}  // namespace

CzandrelDlg::CzandrelDlg(const ovkproduct::util_settings& settings, QWidget* parent)
    : QDialog(parent),
      m_settings(settings),
      m_update_host(settings.update_host().empty() ? CDlgAbout::default_web_host : settings.update_host()),
      m_update_port(settings.update_host().empty() ? ovkproduct::util_settings::default_update_port
                                                   : settings.update_port()) {
    setWindowTitle(QString::fromUtf8(k_title));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_tab = new QTabWidget(this);
    layout->addWidget(m_tab);
    layout->addWidget(_create_links_and_buttons());
    _init_pages();
    _init_tab_order();
    _init_tray();
    _set_version_link({QStringLiteral("当前已经是最新版本！"), QUrl()});

    connect(m_show_action, &QAction::triggered, this, &CzandrelDlg::_show_main_window);
    // Queued: the menu (and an assistive technology's click on it) returns before the question is asked.
    connect(m_exit_action, &QAction::triggered, this, &CzandrelDlg::_on_exit, Qt::QueuedConnection);
    connect(m_about_button, &QPushButton::clicked, this, &CzandrelDlg::OnBnClickedButtonAbout);
    connect(m_suggestion_button, &QPushButton::clicked, this, &CzandrelDlg::OnBnClickedButtonSuggestion);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Every left press shows the window: Qt names the second of two quick ones a double click.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _show_main_window();
    });
    // Qt signals nothing when the notification area goes away, so a timer looks while the window is hidden.
    m_reachable = new QTimer(this);
    m_reachable->setInterval(k_visibility_period);
    connect(m_reachable, &QTimer::timeout, this, &CzandrelDlg::_keep_reachable);
    _check_version_update();
}

CzandrelDlg::~CzandrelDlg() = default;

QString CzandrelDlg::update_server() const {
    const QString host = QString::fromStdString(m_update_host);
    return m_update_port == ovkproduct::util_settings::default_update_port
               ? host
               : QStringLiteral("%1:%2").arg(host).arg(m_update_port);
}

void CzandrelDlg::_init_pages() {
    m_page = new CDlgProxy(m_tab);
    m_tab->addTab(m_page, QStringLiteral("代理设置"));
    m_tab->setCurrentIndex(0);
}

void CzandrelDlg::_init_tab_order() {
    QList<QWidget*> order{m_tab->tabBar()};
    order << m_page->focus_order() << m_web_link << m_about_button << m_version_link << m_suggestion_button;
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

QWidget* CzandrelDlg::_create_links_and_buttons() {
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    const QString web_host = QString::fromLatin1(CDlgAbout::default_web_host);
    m_web_link = new link_label(web_host, QUrl(QStringLiteral("http://%1/").arg(web_host)), box);
    m_version_link = new link_label(QString(), QUrl(), box);
    m_web_link->setObjectName(QStringLiteral("web_link"));
    m_version_link->setObjectName(QStringLiteral("version_link"));
    m_about_button = new QPushButton(QStringLiteral("关于本软件..."), box);
    m_suggestion_button = new QPushButton(QStringLiteral("反馈问题/建议..."), box);
    for (QPushButton* button : {m_about_button, m_suggestion_button}) button->setAutoDefault(false);
    grid->addWidget(m_web_link, 0, 0);
    grid->addWidget(m_about_button, 0, 2);
    grid->addWidget(m_version_link, 1, 0);
    grid->addWidget(m_suggestion_button, 1, 2);
    grid->setColumnStretch(1, 1);
    return box;
}

void CzandrelDlg::_init_tray() {
    m_tray_menu = new tray_menu(QStringLiteral("托盘区菜单"), this);
    m_show_action = m_tray_menu->addAction(QStringLiteral("显示主界面"));
    m_tray_menu->addSeparator();
    m_exit_action = m_tray_menu->addAction(QStringLiteral("退出"));
    // Without a notification area the window's own context menu is the way out.
    addAction(m_exit_action);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    m_tray = new QSystemTrayIcon(app_icon::make(), this);
    m_tray->setToolTip(QString::fromUtf8(k_title));
    m_tray->setContextMenu(m_tray_menu);
    m_tray->show();
}

void CzandrelDlg::_set_version_link(const version_answer::link& link) {
    m_version_link->setLink(link.text, link.url);
}

void CzandrelDlg::_check_version_update() {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    _set_version_link(version_answer::checking());
    const QPointer<CzandrelDlg> self(this);
    ovkcppnet::ovksession* session = ovkcppnet::ovknetsrv::create_async_request(
        m_update_host, m_update_port, ovkcppbase::ovkenv::get_string("nsid.mng.http"), k_fetch_bsid, 0,
        k_version_target, nullptr, false, false, {},
        [self](ovkcppnet::ovksession*, ovkcppnet::ovksession* done) { _on_version_response(self, done); });
    if (session == nullptr) {
        OVK_LOG("ovknetsrv::create_async_request failed");
        OVK_LOG_FAILED();
        _set_version_link(version_answer::failed());
    }
}

void CzandrelDlg::_on_version_response(QPointer<CzandrelDlg> dlg, ovkcppnet::ovksession* session) {
    std::optional<QByteArray> body;
    if (session->errcode.load() == 0) {
        body = QByteArray(reinterpret_cast<const char*>(session->recv_buf()) + session->recv_headlen,
                          static_cast<qsizetype>(session->recv_bodylen));
    }
    // The application object outlives every service (they end before it), so the answer can always be
    // queued there; the window is looked at only on the GUI thread.
    QMetaObject::invokeMethod(
        qApp,
        [dlg, body] {
            if (dlg) dlg->_on_version_answer(body);
        },
        Qt::QueuedConnection);
}

void CzandrelDlg::_on_version_answer(const std::optional<QByteArray>& body) {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    const QString current = QString::fromStdString(ovkcppbase::ovkenv::get_string("app.current.version"));
    _set_version_link(body ? version_answer::decide(*body, current) : version_answer::failed());
}

void CzandrelDlg::_show_main_window() {
    user_workspace::bring(*this);
    // The question this window waits on comes with it.
    if (m_exit_question != nullptr && m_exit_question->parentWidget() == this) {
        user_workspace::bring(*m_exit_question);
    }
}

void CzandrelDlg::_keep_reachable() {
    if (m_quitting || isVisible()) {
        m_reachable->stop();
        return;
    }
    if (QSystemTrayIcon::isSystemTrayAvailable()) return;
    OVK_LOG("the notification area is gone while the window is hidden: showing it");
    m_reachable->stop();
    _show_main_window();
}

void CzandrelDlg::_on_exit() {
    // The menu answers while the question is open; a second "退出" brings the same question forward.
    if (m_exit_question != nullptr) {
        // One over the window comes with it: a window manager keeps a dialog on its parent's workspace.
        if (m_exit_question->parentWidget() == this) {
            _show_main_window();
        } else {
            user_workspace::bring(*m_exit_question);
        }
        return;
    }
    // Over the window only where the user sees it. Otherwise without a parent, so that it opens where the
    // user is and the window can come back from the icon's menu, and be used, while the question is open.
    m_exit_question = std::make_unique<QMessageBox>(
        QMessageBox::Question, QString::fromUtf8(k_title),
        QStringLiteral("退出后将无法提供多级协议代理服务，您确认要退出软件吗？"), QMessageBox::NoButton,
        user_workspace::shows(*this) ? this : nullptr);
    QPushButton* yes = m_exit_question->addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = m_exit_question->addButton(QStringLiteral("否"), QMessageBox::NoRole);
    m_exit_question->setDefaultButton(no);
    m_exit_question->setEscapeButton(no);
    // No loop of its own: a dialog opened meanwhile would run its loop inside it, and "是" would wait for
    // that dialog to close.
    connect(m_exit_question.get(), &QDialog::finished, this, [this, yes] { _on_exit_answered(yes); });
    m_exit_question->open();
}

void CzandrelDlg::_on_exit_answered(const QAbstractButton* yes) {
    const bool leaving = m_exit_question->clickedButton() == yes;
    // Its own signal is still on the stack.
    m_exit_question.release()->deleteLater();
    if (leaving) leave();
}

void CzandrelDlg::leave() {
    m_quitting = true;
    m_tray->hide();
    QApplication::quit();
}

void CzandrelDlg::OnBnClickedButtonAbout() {
    CDlgAbout about(this, update_server());
    window_modal::exec(about);
}

void CzandrelDlg::OnBnClickedButtonSuggestion() {
    CDlgSuggestion suggestion(m_settings, this);
    window_modal::exec(suggestion);
}

void CzandrelDlg::closeEvent(QCloseEvent* event) {
    if (m_quitting) {
        event->accept();
        return;
    }
    event->ignore();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        m_reachable->start();
    } else {
        showMinimized();
    }
}

void CzandrelDlg::keyPressEvent(QKeyEvent* event) {
    if (!dialog_keys::swallow(event)) QDialog::keyPressEvent(event);
}
