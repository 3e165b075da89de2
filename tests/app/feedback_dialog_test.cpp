// The feedback dialog: its checks of the two required fields and of the chosen file, the keys it ignores, a
// real send to aiosmtpd that runs off the GUI thread with the chosen file and the log files attached, the
// mailer's reason in the details of a failure (a refused settings file's path and rule first), and a send to
// a silent server, or to a server whose name server never answers, given up by closing or quitting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "CDlgSuggestion.h"
#include "CzandrelDlg.h"
#include "common/util/util_settings.h"
#include "gui_test_support.h"
#include "ovkdbglog/ovkdbglog.h"
#include "product/smtp_peer.h"
#include "support/silent_name_server.h"
#include "support/test_file.h"

namespace {

const QString k_submit = QStringLiteral("提交反馈");
const QString k_failed =
    QStringLiteral("您的反馈问题/建议提交失败。\n请确认网络是否正常并重新尝试，感谢您的理解与支持！");

struct dialog_parts {
    QPlainTextEdit* content;
    QLineEdit* attachment;
    QLineEdit* contact;
    QPushButton* submit;
};

dialog_parts parts_of(CDlgSuggestion& dlg) {
    dialog_parts p{dlg.findChild<QPlainTextEdit*>(QStringLiteral("content")),
                   dlg.findChild<QLineEdit*>(QStringLiteral("attachment")),
                   dlg.findChild<QLineEdit*>(QStringLiteral("contact")), nullptr};
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
        if (b->text() == k_submit) p.submit = b;
    }
    return p;
}

QPushButton* close_button(QWidget& dlg) {
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("关闭")) return b;
    }
    return nullptr;
}

// Fills the two required fields and submits; the send has started when it returns.
void submit_report(CDlgSuggestion& dlg) {
    const dialog_parts p = parts_of(dlg);
    p.content->setPlainText(QStringLiteral("report"));
    p.contact->setText(QStringLiteral("user@example.org"));
    p.submit->click();
}

// Shows dlg, submits a report and, a second into its send, closes the dialog with close: the close gives the
// send up at once (within 5 s, where the send's own waits last minutes) and leaves the dialog hidden.
void close_mid_send(CDlgSuggestion& dlg, const std::function<void(CDlgSuggestion&)>& close) {
    dlg.show();
    submit_report(dlg);
    ASSERT_TRUE(dlg.sending());
    QTest::qWait(1000);
    ASSERT_TRUE(dlg.sending());
    const auto start = std::chrono::steady_clock::now();
    close(dlg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(dlg.sending());
    EXPECT_FALSE(dlg.isVisible());
}

// A settings object with no mail server: nothing here may reach the network.
ovkproduct::util_settings no_mail_settings() {
    return ovkproduct::util_settings::read(std::string(ZANDREL_BINARY_DIR) + "/no-such-settings.xml");
}

TEST(feedback_dialog, refuses_missing_fields_and_a_contact_with_control_characters) {
    const auto settings = no_mail_settings();
    struct field_case {
        const char* content;
        const char* contact;
        QString message;
        // Which field gets the focus: the content (true) or the contact.
        bool content_focused;
    };
    const QString empty_content = QStringLiteral("问题/建议内容不能为空，请重新输入。");
    const QString empty_contact = QStringLiteral("联系 E-Mail 邮箱不能为空，请重新输入。");
    const QString bad_contact = QStringLiteral("联系 E-Mail 邮箱不能包含换行符或控制字符，请重新输入。");
    const field_case cases[] = {
        {"", "user@example.org", empty_content, true},
        {" \n\t \n", "user@example.org", empty_content, true},
        {"report", "", empty_contact, false},
        {"report", "  \t ", empty_contact, false},
        {"report", "user@example.org\r\nBcc: all@example.org", bad_contact, false},
        {"report", "user@example.org\nX", bad_contact, false},
        {"report", "user\t@example.org", bad_contact, false},
        {"report", "user@example.org\x7f", bad_contact, false},
        {"report", "user@exa\x01mple.org", bad_contact, false},
        {"report", "user@exa\u2028mple.org", bad_contact, false},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.contact);
        CDlgSuggestion dlg(settings);
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        const dialog_parts p = parts_of(dlg);
        ASSERT_TRUE(p.content && p.contact && p.submit);
        p.content->setPlainText(QString::fromUtf8(c.content));
        p.contact->setText(QString::fromUtf8(c.contact));
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        p.submit->click();
        ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
        EXPECT_EQ(ok.text(), c.message);
        EXPECT_FALSE(dlg.sending());
        EXPECT_EQ(p.submit->text(), k_submit);
        EXPECT_TRUE(p.submit->isEnabled());
        QWidget* const focused = c.content_focused ? static_cast<QWidget*>(p.content) : p.contact;
        EXPECT_EQ(dlg.focusWidget(), focused);
    }
}

TEST(feedback_dialog, enter_breaks_lines_in_the_content_and_neither_enter_nor_escape_closes_it) {
    const auto settings = no_mail_settings();
    CDlgSuggestion dlg(settings);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    const dialog_parts p = parts_of(dlg);
    p.content->setFocus();
    QTest::keyClicks(p.content, "first");
    QTest::keyClick(p.content, Qt::Key_Return);
    QTest::keyClicks(p.content, "second");
    EXPECT_EQ(p.content->toPlainText(), QStringLiteral("first\nsecond"));

    p.contact->setFocus();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(p.contact, key);
        QTest::keyClick(&dlg, key);
        EXPECT_TRUE(dlg.isVisible()) << key;
        EXPECT_FALSE(dlg.sending()) << key;
    }
}

// The mailer knows why it gave up; the box keeps its words and shows the reason in its details.
TEST(feedback_dialog, without_a_feedback_account_the_failure_names_the_reason_in_its_details) {
    ::unsetenv("ZANDREL_FEEDBACK_ACCOUNT");
    const auto settings = no_mail_settings();
    ASSERT_EQ(settings.feedback_account(), "");
    CDlgSuggestion dlg(settings);
    dlg.show();
    const dialog_parts p = parts_of(dlg);
    p.content->setPlainText(QStringLiteral("report"));
    p.contact->setText(QStringLiteral("user@example.org"));
    app_test::message_box_answerer ok(QStringLiteral("OK"));
    p.submit->click();
    ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
    EXPECT_EQ(ok.text(), k_failed);
    EXPECT_EQ(ok.details(), QStringLiteral("No feedback account configured"));
    EXPECT_FALSE(dlg.sending());
    EXPECT_TRUE(p.submit->isEnabled());
}

// The feedback account is in a settings file that was refused: the details name the file and the rule it
// broke, as the log line does, not just the account it left out.
TEST(feedback_dialog, a_refused_settings_file_is_named_with_its_rule_in_the_details) {
    ::unsetenv("ZANDREL_FEEDBACK_ACCOUNT");
    ::unsetenv("ZANDREL_FEEDBACK_PASSWORD");
    ovkcppbase::g_dbglog_enabled = 1;
    const app_test::private_dirs dirs;
    struct refusal_case {
        const char* name;
        mode_t mode;
        std::size_t padding;  // bytes of comment added to the file
        bool other_owner;     // given to uid 65534, which needs root
        const char* rule;
    };
    const refusal_case cases[] = {
        {"others may write", 0602, 0, false, "may be changed by its group or others; file ignored"},
        {"others may read the password", 0644, 0, false,
         "holds a password and its group or others may read it; file ignored"},
        {"over 1 MiB", 0600, 1024 * 1024, false, "is larger than 1048576 bytes; file ignored"},
        {"another owner", 0600, 0, true, "belongs to uid 65534, neither this user (uid 0) nor root"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] row " << c.name << ": only root can give a file to another user\n";
            continue;
        }
        const std::string path = dirs.dir().file("settings.xml");
        ASSERT_TRUE(
            zandrel_test::test_file::write(path,
                                           "<settings><mail_servers>zandrel.test=127.0.0.1:1:0</mail_servers>"
                                           "<feedback_account>feedback@zandrel.test</feedback_account>"
                                           "<feedback_password>Pw-0f-test</feedback_password><!--" +
                                               std::string(c.padding, 'x') + "--></settings>"));
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        const auto settings = ovkproduct::util_settings::read(path);
        ASSERT_EQ(settings.feedback_account(), "");
        const std::string said = "settings file '" + path + "' " + c.rule;
        const auto lines = ovkcppbase::ovkdbglog::current()->lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(said) != std::string::npos;
        })) << said;

        CDlgSuggestion dlg(settings);
        dlg.show();
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        submit_report(dlg);
        ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
        EXPECT_EQ(ok.text(), k_failed);
        EXPECT_TRUE(ok.details().startsWith(QString::fromStdString(said))) << ok.details().toStdString();
        EXPECT_FALSE(dlg.sending());
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// The settings in the environment: the feedback account's domain served on host:port with the security kind,
// the program's state and configuration in state. Read once, so before the process's first read.
void use_mail_server(std::uint16_t port, int kind, const zandrel_test::temp_dir& state,
                     const std::string& host = "127.0.0.1") {
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", state.path().c_str(), 1);
    const std::string servers =
        "zandrel.test=" + host + ":" + std::to_string(port) + ":" + std::to_string(kind);
    ::setenv("ZANDREL_MAIL_SERVERS", servers.c_str(), 1);
    ::setenv("ZANDREL_FEEDBACK_ACCOUNT", "feedback@zandrel.test", 1);
    ::setenv("ZANDREL_FEEDBACK_PASSWORD", "Pw-0f-test", 1);
}

// One real send: aiosmtpd with STARTTLS and a login, a certificate from a CA made here, the settings in the
// environment (read once, so this is the process's first read).
class feedback_send : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_peer.make_certificate());
        ASSERT_TRUE(m_peer.start_aiosmtpd("starttls", {"--user", "feedback", "--password", "Pw-0f-test"}));
        ::setenv("SSL_CERT_FILE", m_peer.cert_file().c_str(), 1);
        use_mail_server(m_peer.port(), 2, m_state);
    }

    product_test::smtp_peer m_peer;
    zandrel_test::temp_dir m_state{"zandrel-feedback"};
};

TEST_F(feedback_send, mails_the_report_with_the_file_and_logs_off_the_gui_thread) {
    const auto& settings = ovkproduct::util_settings::get();
    ASSERT_EQ(settings.feedback_account(), "feedback@zandrel.test");
    // The log files as the program leaves them, and a file the user picks.
    const std::string log = ovkcppbase::ovkdbglog::_default_path();
    ASSERT_FALSE(log.empty());
    ASSERT_TRUE(zandrel_test::test_file::write(log, "current log"));
    ASSERT_TRUE(zandrel_test::test_file::write(log + "0", "older log"));
    const std::string shot = m_state.file("screen shot.png");
    const std::string shot_bytes("\x89PNG\r\n\x1a\n\0\x01\x02", 11);
    ASSERT_TRUE(zandrel_test::test_file::write(shot, shot_bytes));

    CDlgSuggestion dlg(settings);
    dlg.show();
    const dialog_parts p = parts_of(dlg);
    p.content->setPlainText(QStringLiteral("代理启动后无法访问。\n第二行"));
    p.attachment->setText(QString::fromStdString("  " + shot + " "));
    p.contact->setText(QStringLiteral(" user@example.org "));

    // The GUI thread keeps running its timers while the mail goes out.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    app_test::message_box_answerer ok(QStringLiteral("OK"));
    p.submit->click();
    EXPECT_TRUE(dlg.sending());
    EXPECT_EQ(p.submit->text(), QStringLiteral("提交中，请稍候..."));
    EXPECT_FALSE(p.submit->isEnabled());
    // The user may close it meanwhile (that gives the send up); here it goes on.
    EXPECT_TRUE(close_button(dlg)->isEnabled());
    ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }, std::chrono::seconds(60)));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(ok.text(),
              QStringLiteral(
                  "您的反馈问题/建议已经提交成功。\n我们会在收到后24小时内进行回复，感谢您的理解与支持！"));
    EXPECT_EQ(ok.details(), QString());
    EXPECT_EQ(p.submit->text(), k_submit);
    EXPECT_TRUE(p.submit->isEnabled());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(p.contact->text(), QStringLiteral(" user@example.org "));

    product_test::smtp_peer::mail mail;
    ASSERT_TRUE(m_peer.received(1, mail));
    EXPECT_EQ(mail["subject"], "zandrel 多级协议代理软件 - 我要反馈问题/建议");
    EXPECT_EQ(mail["mail_from"], "feedback@zandrel.test");
    EXPECT_EQ(mail["rcpt"], "feedback@zandrel.test");
    EXPECT_NE(mail["reply_to"].find("user@example.org"), std::string::npos);
    EXPECT_NE(mail.body.find("代理启动后无法访问。"), std::string::npos);
    EXPECT_NE(mail.body.find("第二行"), std::string::npos);
    const std::string log_name = std::filesystem::path(log).filename().string();
    EXPECT_EQ(mail.all("attachment"),
              (std::vector<std::string>{"screen shot.png", log_name, log_name + "0"}));
    EXPECT_EQ(mail.attachments, (std::vector<std::string>{shot_bytes, "current log", "older log"}));
    EXPECT_EQ(m_peer.logins().find("\tfeedback\n") != std::string::npos, true) << m_peer.logins();
}

TEST_F(feedback_send, a_failed_send_says_so_and_the_same_input_can_be_sent_again) {
    const auto& settings = ovkproduct::util_settings::get();
    CDlgSuggestion dlg(settings);
    dlg.show();
    const dialog_parts p = parts_of(dlg);
    const std::string file = m_state.file("notes.txt");
    ASSERT_TRUE(zandrel_test::test_file::write(file, "notes"));
    p.content->setPlainText(QStringLiteral("report"));
    p.attachment->setText(QString::fromStdString(file));
    p.contact->setText(QStringLiteral("user@example.org"));
    m_peer.stop();
    {
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        p.submit->click();
        ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }, std::chrono::seconds(60)));
        EXPECT_EQ(ok.text(), k_failed);
        // The mailer's reason: the refused connection in the words of the socket layer. The server is the
        // one of the settings as the process first read them.
        ASSERT_FALSE(settings.mail_servers().empty());
        EXPECT_EQ(ok.details(), QStringLiteral("Connection to the server failed: connect to 127.0.0.1:%1: "
                                               "Connection refused")
                                    .arg(settings.mail_servers().front().port));
    }
    EXPECT_EQ(p.submit->text(), k_submit);
    EXPECT_TRUE(p.submit->isEnabled());
    EXPECT_EQ(p.content->toPlainText(), QStringLiteral("report"));
    EXPECT_FALSE(dlg.sending());
}

// A named file the mail cannot carry stops the send before it starts; the box names the file. Then a readable
// file goes out as before, the only mail the server got.
TEST_F(feedback_send, refuses_a_file_it_cannot_attach_before_sending_anything) {
    const auto& settings = ovkproduct::util_settings::get();
    struct file_case {
        const char* name;
        // Makes the path's object; false on failure.
        std::function<bool(const std::string&)> make;
        // Mode 000 does not stop root from reading.
        bool needs_non_root;
    };
    const file_case cases[] = {
        {"missing.png", [](const std::string&) { return true; }, false},
        {"a folder", [](const std::string& path) { return std::filesystem::create_directory(path); }, false},
        // Opening a FIFO blocks until a writer comes: the dialog must not try.
        {"pipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, false},
        {"locked.png",
         [](const std::string& path) {
             return zandrel_test::test_file::write(path, "secret") && ::chmod(path.c_str(), 0) == 0;
         },
         true},
    };
    CDlgSuggestion dlg(settings);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    const dialog_parts p = parts_of(dlg);
    p.content->setPlainText(QStringLiteral("report"));
    p.contact->setText(QStringLiteral("user@example.org"));
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) {
            std::cout << "[ SKIPPED  ] row " << c.name << ": root reads a mode 000 file\n";
            continue;
        }
        const std::string path = m_state.file(c.name);
        ASSERT_TRUE(c.make(path));
        p.attachment->setText(QString::fromStdString(" " + path + " "));
        p.content->setFocus();
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        p.submit->click();
        ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
        EXPECT_EQ(ok.text(), QStringLiteral("附件文件“%1”不存在、不是普通文件或无法读取，请重新选择。")
                                 .arg(QString::fromStdString(path)));
        EXPECT_FALSE(dlg.sending());
        EXPECT_EQ(p.submit->text(), k_submit);
        EXPECT_TRUE(p.submit->isEnabled());
        EXPECT_EQ(dlg.focusWidget(), p.attachment);
    }
    EXPECT_EQ(m_peer.mail_count(), 0);

    const std::string readable = m_state.file("报告 1.txt");
    ASSERT_TRUE(zandrel_test::test_file::write(readable, "readable"));
    p.attachment->setText(QString::fromStdString(readable));
    app_test::message_box_answerer ok(QStringLiteral("OK"));
    p.submit->click();
    EXPECT_TRUE(dlg.sending());
    ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }, std::chrono::seconds(60)));
    EXPECT_EQ(ok.text(),
              QStringLiteral(
                  "您的反馈问题/建议已经提交成功。\n我们会在收到后24小时内进行回复，感谢您的理解与支持！"));
    product_test::smtp_peer::mail mail;
    ASSERT_TRUE(m_peer.received(1, mail));
    EXPECT_EQ(m_peer.mail_count(), 1);
    const std::vector<std::string> names = mail.all("attachment");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "报告 1.txt");
    ASSERT_FALSE(mail.attachments.empty());
    EXPECT_EQ(mail.attachments.front(), "readable");
}

// A mail server that accepts the connection and never says a word: each wait of the send would last the
// table's minutes.
class feedback_silent_server : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_peer.start_scripted("silent"));
        use_mail_server(m_peer.port(), 0, m_state);
    }

    // Whether a message box comes up within a second and a half; one that does is answered.
    static bool a_box_comes() {
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        app_test::wait_until([&] { return ok.answered(); }, std::chrono::milliseconds(1500));
        return ok.answered();
    }

    product_test::smtp_peer m_peer;
    zandrel_test::temp_dir m_state{"zandrel-feedback"};
};

// The send has waited a second for a greeting that never comes; each way of closing the dialog gives it up
// at once, and the failure it ends with is not shown for a dialog that is gone.
TEST_F(feedback_silent_server, closing_the_dialog_mid_send_gives_the_send_up_and_shows_nothing) {
    struct close_case {
        const char* way;
        std::function<void(CDlgSuggestion&)> close;
    };
    const close_case cases[] = {
        {"关闭", [](CDlgSuggestion& dlg) { close_button(dlg)->click(); }},
        // The title bar's close, as the window system asks it.
        {"title bar", [](CDlgSuggestion& dlg) { dlg.close(); }},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.way);
        CDlgSuggestion dlg(ovkproduct::util_settings::get());
        // The greeting's own time-out is 300 s.
        ASSERT_NO_FATAL_FAILURE(close_mid_send(dlg, c.close));
        EXPECT_FALSE(a_box_comes());
        // Opened again, it is ready for the next report.
        EXPECT_TRUE(parts_of(dlg).submit->isEnabled());
    }
}

// The mail server is named by a host whose name server never answers (a real one, in a namespace of the
// test's own): closing the dialog while the name is looked up gives the send up at once, lookup and all.
TEST(feedback_dialog, closing_it_while_the_servers_name_is_looked_up_gives_the_send_up_at_once) {
    if (!zandrel_test::silent_name_server::run_current_test()) return;
    const zandrel_test::temp_dir state("zandrel-feedback");
    use_mail_server(25, 0, state, zandrel_test::silent_name_server::host);
    CDlgSuggestion dlg(ovkproduct::util_settings::get());
    // The name server's own time-outs are minutes.
    close_mid_send(dlg, [](CDlgSuggestion& d) { close_button(d)->click(); });
}

// "退出" from the icon's menu while the dialog's send waits on the silent server, with the program's event
// loop running as it does for a user: the quit ends the dialog and its send within moments, and no box about
// the send comes up.
TEST_F(feedback_silent_server, quitting_mid_send_ends_the_send_and_shows_nothing) {
    CzandrelDlg main_window(ovkproduct::util_settings::get());
    main_window.show();
    QPushButton* suggestion = nullptr;
    for (QPushButton* b : main_window.findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("反馈问题/建议...")) suggestion = b;
    }
    ASSERT_NE(suggestion, nullptr);
    bool sent = false;
    std::chrono::steady_clock::time_point quit_asked;
    std::chrono::steady_clock::time_point dialog_gone;
    app_test::message_box_answerer yes(QStringLiteral("是"));
    // The dialog's loop runs inside the click; the steps after it run from that loop.
    QTimer::singleShot(0, [&] {
        suggestion->click();
        dialog_gone = std::chrono::steady_clock::now();
    });
    QTimer::singleShot(100, [&] {
        auto* dlg = qobject_cast<CDlgSuggestion*>(QApplication::activeModalWidget());
        if (dlg == nullptr) return;
        submit_report(*dlg);
        sent = dlg->sending();
    });
    QTimer::singleShot(1100, [&] {
        quit_asked = std::chrono::steady_clock::now();
        main_window.exit_action()->trigger();
    });
    // Ends the loops when the quit did not.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(yes.answered());
    EXPECT_EQ(yes.text(), QStringLiteral("退出后将无法提供多级协议代理服务，您确认要退出软件吗？"));
    // The greeting's own time-out is 300 s.
    EXPECT_LT(dialog_gone - quit_asked, std::chrono::seconds(5));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(a_box_comes());
}

// "退出" chosen while the window was hidden, the window shown again from the icon's menu and the feedback
// dialog opened from it, its report sent to the silent server: "是" on the question, still open below the
// dialog, ends the program's loop at once (not only once the dialog closes), gives the send up and shows no
// box about it.
TEST_F(feedback_silent_server, exit_answered_yes_below_the_dialog_mid_send_ends_the_send_and_shows_nothing) {
    CzandrelDlg main_window(ovkproduct::util_settings::get());
    main_window.show();
    bool sent = false;
    bool answered = false;
    std::vector<std::function<void()>> steps = app_test::ask_exit_while_hidden(main_window);
    steps.push_back([&] {
        for (QPushButton* b : main_window.findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("反馈问题/建议...")) b->click();
        }
    });
    steps.push_back([&] {
        auto* dlg = qobject_cast<CDlgSuggestion*>(QApplication::activeModalWidget());
        if (dlg == nullptr) return;
        submit_report(*dlg);
        sent = dlg->sending();
    });
    steps.push_back([&] {
        const QList<QMessageBox*> questions = app_test::shown_exit_questions();
        if (questions.size() != 1) return;
        answered = true;
        app_test::button_of(*questions.front(), QStringLiteral("是"))->click();
    });
    // The greeting's own time-out is 300 s.
    const app_test::loop_end end = app_test::run_steps(steps);
    EXPECT_FALSE(end.fell_back);
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(answered);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(a_box_comes());
}

}  // namespace
