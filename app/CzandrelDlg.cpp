// The program's only top-level window: the settings tab, the about and feedback buttons, the web and
// version links, and the notification-area icon with its menu. Closing it hides it; the program ends
// only through "退出".
#include "CzandrelDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

#include "CDlgProxy.h"
#include "app_icon.h"
#include "link_label.h"

namespace {

const char k_title[] = "zandrel 多级协议代理软件";
const char k_web_address[] = "http://www.zandrel.example/";
const char k_web_text[] = "www.zandrel.example";

}  // namespace

CzandrelDlg::CzandrelDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(k_title));
    setWindowIcon(app_icon::make());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_tab = new QTabWidget(this);
    layout->addWidget(m_tab);
    layout->addWidget(_create_links_and_buttons());
    _init_pages();
    _init_tray();
    _set_version_link({QStringLiteral("当前已经是最新版本！"), QUrl()});

    connect(m_show_action, &QAction::triggered, this, &CzandrelDlg::_show_main_window);
    // Queued: the menu (and an assistive technology's click on it) returns before the question is asked.
    connect(m_exit_action, &QAction::triggered, this, &CzandrelDlg::_on_exit, Qt::QueuedConnection);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) _show_main_window();
    });
}

CzandrelDlg::~CzandrelDlg() = default;

void CzandrelDlg::_init_pages() {
    m_tab->addTab(new CDlgProxy(m_tab), QStringLiteral("代理设置"));
    m_tab->setCurrentIndex(0);
}

QWidget* CzandrelDlg::_create_links_and_buttons() {
    auto* box = new QWidget(this);
    m_links = new QGridLayout(box);
    m_links->setContentsMargins(0, 0, 0, 0);
    auto* web_link = new link_label(QString::fromUtf8(k_web_text), QUrl(QString::fromUtf8(k_web_address)), box);
    m_version_link = new link_label(QString(), QUrl(), box);
    m_about_button = new QPushButton(QStringLiteral("关于本软件..."), box);
    m_suggestion_button = new QPushButton(QStringLiteral("反馈问题/建议..."), box);
    for (QPushButton* button : {m_about_button, m_suggestion_button}) button->setAutoDefault(false);
    m_links->addWidget(web_link, 0, 0);
    m_links->addWidget(m_about_button, 0, 2);
    m_links->addWidget(m_version_link, 1, 0);
    m_links->addWidget(m_suggestion_button, 1, 2);
    m_links->setColumnStretch(1, 1);
    return box;
}

void CzandrelDlg::_init_tray() {
    m_tray_menu = new QMenu(QStringLiteral("托盘区菜单"), this);
    m_show_action = m_tray_menu->addAction(QStringLiteral("显示主界面"));
    m_tray_menu->addSeparator();
    m_exit_action = m_tray_menu->addAction(QStringLiteral("退出"));
    // Without a notification area the window's own context menu is the way out.
    addAction(m_exit_action);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    m_tray = new QSystemTrayIcon(windowIcon(), this);
    m_tray->setToolTip(QString::fromUtf8(k_title));
    m_tray->setContextMenu(m_tray_menu);
    m_tray->show();
}

void CzandrelDlg::_set_version_link(const version_answer::link& link) {
    // A link's target is fixed when it is made, so a new answer gets a new link in the same place.
    auto* replacement = new link_label(link.text, link.url, m_version_link->parentWidget());
    delete m_links->replaceWidget(m_version_link, replacement);
    delete m_version_link;
    m_version_link = replacement;
}

void CzandrelDlg::_show_main_window() {
    showNormal();
    raise();
    activateWindow();
}

void CzandrelDlg::_on_exit() {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(k_title),
                    QStringLiteral("退出后将无法提供多级协议代理服务，您确认要退出软件吗？"), QMessageBox::NoButton,
                    isVisible() ? this : nullptr);
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    if (box.clickedButton() != yes) return;
    m_quitting = true;
    m_tray->hide();
    QApplication::quit();
}

void CzandrelDlg::closeEvent(QCloseEvent* event) {
    if (m_quitting) {
        event->accept();
        return;
    }
    event->ignore();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

void CzandrelDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}
