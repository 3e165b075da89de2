// The feedback dialog: the user's report, an optional file and a contact address go to the maker's
// feedback mailbox with the program's log files attached. The mail is sent off the GUI thread; the
// dialog stays responsive and shows the outcome in a message box.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class background_call;

namespace ovkproduct {
class smtp_cancel;
class util_settings;
}  // namespace ovkproduct

class CDlgSuggestion : public QDialog {
    Q_OBJECT

  public:
    // settings names the feedback account (sender and recipient) and its password.
    explicit CDlgSuggestion(const ovkproduct::util_settings& settings, QWidget* parent = nullptr);
    // Gives up a send still running (the program is quitting); its result is not shown.
    ~CDlgSuggestion() override;

    // Whether a send runs now. GUI thread.
    bool sending() const { return m_send != nullptr; }

  protected:
    // Every way the dialog closes ("关闭", the title bar, the program's quit) gives up a send in flight: it
    // ends within moments and its result is not shown.
    void done(int result) override;
    // Enter and Escape do nothing here (Enter still breaks lines in the content field).
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QWidget* _create_fields();
    QWidget* _create_buttons();
    void _browse_attachment();
    void OnBnClickedButtonSubmit();
    // The checks of the two required fields, in order; false after the message and the focus change.
    bool _check_fields(QString& content, QString& contact);
    // The chosen file, trimmed, when it is empty or can be attached; false after the message and the focus
    // change, before anything is sent.
    bool _check_attachment(QString& chosen);
    // chosen (already checked) and the log files that exist.
    std::vector<std::string> _attachments(const QString& chosen) const;
    // error_text is sendto's reason when result is not 0.
    void _on_sent(int result, const std::string& error_text);
    // What a failure's details say: why the settings file was not used, when it was not, then sendto's
    // reason.
    QString _failure_details(const std::string& error_text) const;
    // Cancels a send in flight and waits the moment it takes to end, dropping its result.
    void _abandon_send();
    void _show_ready();

    const ovkproduct::util_settings& m_settings;
    QPlainTextEdit* m_content = nullptr;
    QLineEdit* m_attachment = nullptr;
    QLineEdit* m_contact = nullptr;
    QPushButton* m_submit = nullptr;
    // Both set while a send runs; the cancel is shared with the send's thread.
    std::unique_ptr<background_call> m_send;
    std::shared_ptr<ovkproduct::smtp_cancel> m_cancel;
};
