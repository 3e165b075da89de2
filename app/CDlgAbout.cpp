// The about box: name, version, contact, features and the update log button.
#include "CDlgAbout.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialog_keys.h"
#include "link_label.h"
#include "ovkenv/ovkenv.h"

namespace {

const char k_features[] =
    "软件特点：\n"
    "        1、支持单级/多级网络协议代理服务。\n"
    "        2、支持 HTTP/HTTPS 协议网络代理。\n"
    "        3、支持大规模网络连接并发代理。";

}  // namespace

CDlgAbout::CDlgAbout(QWidget* parent, const QString& web_host)
    : QDialog(parent),
      m_update_log(QStringLiteral("http://%1/download/zandrel/zandrel.update.txt").arg(web_host)) {
    setWindowTitle(QStringLiteral("关于 zandrel 多级协议代理软件"));

    auto* icon = new QLabel(this);
    // Without an application-wide window icon, the current style's standard information icon is
    // used instead, so the label always shows an icon at 32×32.
    const QIcon app_icon = QApplication::windowIcon().isNull()
                               ? style()->standardIcon(QStyle::SP_MessageBoxInformation)
                               : QApplication::windowIcon();
    icon->setPixmap(app_icon.pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);

    m_version = new QLabel(this);
    m_version->setObjectName(QStringLiteral("version_line"));
    // The version is read from the environment entry once, at construction, so a later change to
    // that entry does not reach a box that is already open.
    m_version->setText(
        QStringLiteral("zandrel 多级协议代理软件，v%1")
            .arg(QString::fromStdString(ovkcppbase::ovkenv::get_string("app.current.version"))));

    auto* text = new QVBoxLayout;
    text->addWidget(m_version);
    text->addWidget(new QLabel(QStringLiteral("Copyright © 2016-2026 zandrel 开发团队"), this));
    text->addWidget(new QLabel(QStringLiteral("有任何问题或建议，欢迎通过电子邮件与我们联系。"), this));
    auto* mail_row = new QHBoxLayout;
    auto* mail_label = new QLabel(QStringLiteral("联系E-Mail："), this);
    auto* mail = new link_label(QString::fromLatin1(contact_mailbox),
                                QUrl(QStringLiteral("mailto:") + QString::fromLatin1(contact_mailbox)), this);
    mail->setObjectName(QStringLiteral("contact_mailbox"));
    mail_label->setBuddy(mail);
    mail_row->addWidget(mail_label);
    mail_row->addWidget(mail);
    mail_row->addStretch();
    text->addLayout(mail_row);
    text->addWidget(new QLabel(QString::fromUtf8(k_features), this));

    auto* update_log = new QPushButton(QStringLiteral("更新日志"), this);
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    update_log->setObjectName(QStringLiteral("button_update_log"));
    close->setObjectName(QStringLiteral("button_close"));
    // Enter stays with the box, as Escape does: no button is clicked by it.
    for (QPushButton* b : {update_log, close}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(update_log);
    buttons->addWidget(close);

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);

    connect(update_log, &QPushButton::clicked, this, &CDlgAbout::OnBnClickedButtonUpdateLog);
    // The close button accepts the dialog, so exec() returns Accepted; closing from the title bar
    // goes through reject instead.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

bool CDlgAbout::OnBnClickedButtonUpdateLog() {
    // The && short-circuits: openUrl is called only for an address that link_label::openable
    // accepts, and the slot returns false for either refusal.
    return link_label::openable(m_update_log) && QDesktopServices::openUrl(m_update_log);
}

void CDlgAbout::keyPressEvent(QKeyEvent* event) {
    // Only keys that dialog_keys::swallow does not take reach QDialog's own handling, where Escape
    // would reject the dialog.
    if (!dialog_keys::swallow(event)) QDialog::keyPressEvent(event);
}
