// The feedback dialog: the user's report, an optional file and a contact address go to the maker's
// feedback mailbox with the program's log files attached. The mail is sent off the GUI thread; the
// dialog stays responsive and shows the outcome in a message box.
#include "CDlgSuggestion.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "background_call.h"
#include "common/smtp/smtp_email.h"
#include "common/util/util_settings.h"
#include "dialog_keys.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovksmtp/smtp_cancel.h"
#include "window_modal.h"

namespace {

const char k_dialog_title[] = "zandrel 多级协议代理软件 - 我要反馈问题/建议";
const char k_submit[] = "提交反馈";

// A line break or any other control character: the contact text becomes a mail header.
bool has_control_character(const QString& text) {
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            return true;
        }
    }
    return false;
}

// detail, when given, sits behind the box's details button: the technical reason for whoever fixes it.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& text,
              const QString& detail = QString()) {
    QMessageBox box(icon, QStringLiteral("zandrel"), text, QMessageBox::Ok, parent);
    // An empty detail leaves the box without a details button.
    if (!detail.isEmpty()) box.setDetailedText(detail);
    window_modal::exec(box);
}

void show_box(QWidget* parent, QMessageBox::Icon icon, const char* text) {
    show_box(parent, icon, QString::fromUtf8(text));
}

// Whether path names something sendto can attach: an existing regular file that opens for reading. The type
// comes first: opening a FIFO would block the GUI thread.
bool attachable(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return false;
    QFile file(path);
    // The file is opened and closed again here; the mailer opens it later, so a file removed in
    // between is not caught.
    return file.open(QIODevice::ReadOnly);
}

}  // namespace

CDlgSuggestion::CDlgSuggestion(const ovkproduct::util_settings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(QStringLiteral("软件使用问题/建议反馈"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_create_fields());
    layout->addWidget(_create_buttons());
    resize(620, 400);
}

CDlgSuggestion::~CDlgSuggestion() {
    _abandon_send();
}

QWidget* CDlgSuggestion::_create_fields() {
    auto* group = new QGroupBox(QStringLiteral("反馈信息"), this);
    auto* grid = new QGridLayout(group);
    m_content = new QPlainTextEdit(group);
    m_content->setObjectName(QStringLiteral("content"));
    // Tab moves the focus on instead of typing a tab character into the report.
    m_content->setTabChangesFocus(true);
    m_attachment = new QLineEdit(group);
    m_attachment->setObjectName(QStringLiteral("attachment"));
    auto* browse = new QToolButton(group);
    browse->setText(QStringLiteral("..."));
    browse->setAccessibleName(QStringLiteral("浏览"));
    m_contact = new QLineEdit(group);
    m_contact->setObjectName(QStringLiteral("contact"));

    auto* content_label =
        new QLabel(QStringLiteral("1、问题/建议描述*（必填，简单描述所要反馈的问题/建议主要内容）："), group);
    auto* attachment_label = new QLabel(
        QStringLiteral("2、附件文件（选填，针对问题/建议描述的补充，比如问题截图文件等）："), group);
    auto* contact_label = new QLabel(
        QStringLiteral("3、联系 E-Mail 邮箱*（必填，便于反馈处理结果，请确认邮箱地址有效）："), group);
    content_label->setBuddy(m_content);
    attachment_label->setBuddy(m_attachment);
    contact_label->setBuddy(m_contact);

    grid->addWidget(content_label, 0, 0, 1, 2);
    grid->addWidget(m_content, 1, 0, 1, 2);
    grid->addWidget(attachment_label, 2, 0, 1, 2);
    grid->addWidget(m_attachment, 3, 0);
    grid->addWidget(browse, 3, 1);
    grid->addWidget(contact_label, 4, 0, 1, 2);
    grid->addWidget(m_contact, 5, 0, 1, 2);
    connect(browse, &QToolButton::clicked, this, &CDlgSuggestion::_browse_attachment);
    return group;
}

QWidget* CDlgSuggestion::_create_buttons() {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("感谢您的理解与支持，我们会在24小时内反馈进展。"), box), 1);
    m_submit = new QPushButton(QString::fromUtf8(k_submit), box);
    auto* close = new QPushButton(QStringLiteral("关闭"), box);
    for (QPushButton* button : {m_submit, close}) {
        // With no auto-default button, pressing Enter in the contact field does not submit.
        button->setAutoDefault(false);
        row->addWidget(button);
    }
    connect(m_submit, &QPushButton::clicked, this, &CDlgSuggestion::OnBnClickedButtonSubmit);
    connect(close, &QPushButton::clicked, this, &CDlgSuggestion::reject);
    return box;
}

void CDlgSuggestion::_browse_attachment() {
    // The browser opens at the field's current text, so a previous choice is shown again.
    QFileDialog browser(this, QString(), m_attachment->text().trimmed(),
                        QStringLiteral("All Files (*);;WinRAR Files (*.rar)"));
    browser.setFileMode(QFileDialog::ExistingFile);
    // A cancelled browser, or one that returns no file, leaves the attachment field as it was.
    if (window_modal::exec(browser) != QDialog::Accepted || browser.selectedFiles().isEmpty()) return;
    m_attachment->setText(browser.selectedFiles().front());
}

bool CDlgSuggestion::_check_fields(QString& content, QString& contact) {
    content = m_content->toPlainText().trimmed();
    // Because of the trim, whitespace alone counts as empty, e.g. three spaces and a line break.
    if (content.isEmpty()) {
        show_box(this, QMessageBox::Warning, "问题/建议内容不能为空，请重新输入。");
        m_content->setFocus();
        return false;
    }
    contact = m_contact->text().trimmed();
    if (contact.isEmpty()) {
        show_box(this, QMessageBox::Warning, "联系 E-Mail 邮箱不能为空，请重新输入。");
        m_contact->setFocus();
        return false;
    }
    if (has_control_character(contact)) {
        show_box(this, QMessageBox::Warning, "联系 E-Mail 邮箱不能包含换行符或控制字符，请重新输入。");
        m_contact->setFocus();
        return false;
    }
    return true;
}

bool CDlgSuggestion::_check_attachment(QString& chosen) {
    chosen = m_attachment->text().trimmed();
    // An empty field means no attachment and passes; a non-empty one must pass attachable, so a
    // directory or a missing path is refused.
    if (chosen.isEmpty() || attachable(chosen)) return true;
    // The mailer would leave the file out and the mail would go without it, reported as sent.
    show_box(this, QMessageBox::Warning,
             QStringLiteral("附件文件“%1”不存在、不是普通文件或无法读取，请重新选择。").arg(chosen));
    m_attachment->setFocus();
    return false;
}

std::vector<std::string> CDlgSuggestion::_attachments(const QString& chosen) const {
    std::vector<std::string> files;
    // encodeName gives the path in the file system's encoding for the mailer; the log paths are
    // used as they are.
    if (!chosen.isEmpty()) files.push_back(QFile::encodeName(chosen).toStdString());
    const std::string log = ovkcppbase::ovkdbglog::_default_path();
    if (!log.empty()) {
        // The log file and the same path with "0" appended, e.g. "x.log" and "x.log0", each
        // attached only if it is a regular file at this moment.
        for (const std::string& path : {log, log + "0"}) {
            if (QFileInfo(QString::fromStdString(path)).isFile()) files.push_back(path);
        }
    }
    return files;
}

void CDlgSuggestion::OnBnClickedButtonSubmit() {
    QString content;
    QString contact;
    QString chosen;
    // A second click while a send runs does nothing; the checks run in order and stop at the first
    // failure, which has already shown its message.
    if (m_send != nullptr || !_check_fields(content, contact) || !_check_attachment(chosen)) return;
    m_submit->setText(QStringLiteral("提交中，请稍候..."));
    m_submit->setEnabled(false);

    // The account is read once and used as both login and recipient; the lambda gets copies of
    // every value, so the send's thread touches no widget or setting.
    const std::string account = m_settings.feedback_account();
    const std::string password = m_settings.feedback_password();
    // Written by the send's thread before it reports; read here only after the queued report.
    auto error_text = std::make_shared<std::string>();
    // A fresh cancel for each send; the lambda holds its own reference, so the thread can still
    // reach it after the dialog drops m_cancel.
    m_cancel = std::make_shared<ovkproduct::smtp_cancel>();
    m_send = std::make_unique<background_call>([account, password, sender = contact.toStdString(),
                                                text = content.toStdString(), files = _attachments(chosen),
                                                error_text, cancel = m_cancel] {
        return ovkproduct::smtp_email::sendto(account, password, sender, account, k_dialog_title, text, files,
                                              error_text.get(), cancel);
    });
    // The dialog is the connection's context, and error_text is shared with the thread, so it
    // lives as long as either side needs it.
    connect(m_send.get(), &background_call::finished, this,
            [this, error_text](int result) { _on_sent(result, *error_text); });
}

void CDlgSuggestion::_on_sent(int result, const std::string& error_text) {
    // Both pointers are cleared before the box, so sending() is false while the outcome is shown;
    // the submit button is restored only after the box closes.
    m_send.reset();
    m_cancel.reset();
    if (result != 0) {
        OVK_LOG("smtp_email::sendto failed");
        OVK_LOG_FAILED();
        show_box(
            this, QMessageBox::Warning,
            QStringLiteral("您的反馈问题/建议提交失败。\n请确认网络是否正常并重新尝试，感谢您的理解与支持！"),
            _failure_details(error_text));
    } else {
        show_box(this, QMessageBox::Information,
                 "您的反馈问题/建议已经提交成功。\n我们会在收到后24小时内进行回复，感谢您的理解与支持！");
    }
    _show_ready();
}

QString CDlgSuggestion::_failure_details(const std::string& error_text) const {
    const QString reason = QString::fromStdString(error_text);
    // A settings file that was not used leaves the account or the mail servers out: that is the cause.
    if (m_settings.file_problem().empty()) return reason;
    return QString::fromStdString(m_settings.file_problem()) + QLatin1Char('\n') + reason;
}

void CDlgSuggestion::_show_ready() {
    m_submit->setText(QString::fromUtf8(k_submit));
    m_submit->setEnabled(true);
}

void CDlgSuggestion::_abandon_send() {
    if (m_send == nullptr) return;
    OVK_LOG("feedback send given up: the dialog closed while it ran");
    // The cancel is signalled before the call is released, so the running sendto can end early;
    // _show_ready then readies the button for a later opening of the same dialog.
    m_cancel->cancel();
    m_send.reset();
    m_cancel.reset();
    _show_ready();
}

void CDlgSuggestion::done(int result) {
    // accept, reject and the title bar's close all pass through done, so a send in flight is given
    // up before the dialog closes.
    _abandon_send();
    QDialog::done(result);
}

void CDlgSuggestion::keyPressEvent(QKeyEvent* event) {
    if (!dialog_keys::swallow(event)) QDialog::keyPressEvent(event);
}
