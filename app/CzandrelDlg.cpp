// The program's only top-level window: the settings tab, the about and feedback buttons, the web and
// version links, and the notification-area icon with its menu. Closing it hides it; the program ends
// only through "退出".
#include "CzandrelDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app_icon.h"

namespace {

const char k_title[] = "zandrel 多级协议代理软件";
const char k_web_address[] = "http://www.zandrel.example/";
const char k_web_text[] = "www.zandrel.example";

QString link_markup(const QString& text, const QUrl& url) {
    if (url.isEmpty()) return text.toHtmlEscaped();
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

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

    connect(m_web_link, &QLabel::linkActivated, this, &CzandrelDlg::_open_link);
    connect(m_version_link, &QLabel::linkActivated, this, &CzandrelDlg::_open_link);
    connect(m_show_action, &QAction::triggered, this, &CzandrelDlg::_show_main_window);
    connect(m_exit_action, &QAction::triggered, this, &CzandrelDlg::_on_exit);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) _show_main_window();
    });
}

CzandrelDlg::~CzandrelDlg() = default;

void CzandrelDlg::_init_pages() {
    auto* page = new QWidget(m_tab);
    page->setMinimumSize(640, 300);
    m_tab->addTab(page, QStringLiteral("代理设置"));
    m_tab->setCurrentIndex(0);
}

QWidget* CzandrelDlg::_create_links_and_buttons() {
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    m_web_link = new QLabel(link_markup(QString::fromUtf8(k_web_text), QUrl(QString::fromUtf8(k_web_address))), box);
    m_version_link = new QLabel(box);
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
    m_version = link;
    m_version_link->setText(link_markup(link.text, link.url));
    m_version_link->setToolTip(link.url.toString());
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

void CzandrelDlg::_open_link(const QString& url) {
    const QUrl target(url, QUrl::StrictMode);
    if (target.scheme() == QLatin1String("http") || target.scheme() == QLatin1String("https")) {
        QDesktopServices::openUrl(target);
    }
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
