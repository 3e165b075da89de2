// The feedback mailer end to end: zandrel_mail_driver sends through aiosmtpd over implicit TLS, STARTTLS
// and a plain row upgraded with STARTTLS, with each login mechanism; Python's email package decodes what
// arrived: body lines that look like boundaries, header texts in any script and length, attachments
// whose size is not what stat said. Every error a user can meet is checked by its text (a connection that
// fails with the reason of the layer that failed), a server's refusal by its own words and at once, as is a
// mail accepted before a QUIT that gets no answer; no log carries a credential.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ovksmtp/base64.h"
#include "product/smtp_peer.h"
#include "support/port_holder.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

#ifndef ZANDREL_MAIL_DRIVER
#define ZANDREL_MAIL_DRIVER ""
#endif
#ifndef ZANDREL_LOGCAT
#define ZANDREL_LOGCAT ""
#endif

namespace {

using namespace std::chrono_literals;
using product_test::smtp_peer;
using zandrel_test::process_runner;
using zandrel_test::test_file;

constexpr const char* k_account = "report@zandrel.test";
constexpr const char* k_user = "report";
constexpr const char* k_password = "Pw^secret-123";
constexpr const char* k_title = "zandrel 多级协议代理软件 - 我要反馈问题/建议";

// One run of the driver in a private home: its settings come from the environment only.
struct mail_run {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> env_unset = {"SSL_CERT_FILE", "SSL_CERT_DIR", "ZANDREL_FEEDBACK_ACCOUNT",
                                          "ZANDREL_FEEDBACK_PASSWORD"};
    bool debugging = false;
    std::string sender = "user@example.test";

    int exit_code = -1;
    std::string error;
    std::string log;

    ::testing::AssertionResult run(const zandrel_test::temp_dir& home, const std::string& content) {
        const std::string content_file = home.file("content.txt");
        test_file::write(content_file, content);
        const std::string state = home.file("state");
        ::mkdir(state.c_str(), 0700);
        ::mkdir((state + "/zandrel").c_str(), 0700);
        if (debugging) test_file::write(state + "/zandrel/zandrel_mail_driver.debugging", "");
        process_runner::options o;
        o.argv = {ZANDREL_MAIL_DRIVER, "--sender", sender,           "--to",      k_account,
                  "--title",           k_title,    "--content-file", content_file};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = {{"XDG_CONFIG_HOME", home.file("config")}, {"XDG_STATE_HOME", state}};
        o.env_set.insert(o.env_set.end(), env.begin(), env.end());
        o.env_unset = env_unset;
        o.stdout_path = home.file("driver.out");
        o.stderr_path = home.file("driver.err");
        process_runner driver(o);
        if (auto started = driver.start(); !started) return started;
        if (!driver.wait_for(120s)) return ::testing::AssertionFailure() << "the driver did not finish";
        exit_code = driver.exit_code();
        error = driver.read_stderr();
        log = read_log(home, state + "/zandrel/zandrel_mail_driver.log");
        return ::testing::AssertionSuccess();
    }

    static std::string read_log(const zandrel_test::temp_dir& home, const std::string& file) {
        process_runner::options o;
        o.argv = {ZANDREL_LOGCAT, file};
        o.stdout_path = home.file("logcat.out");
        process_runner cat(o);
        if (!cat.start() || !cat.wait_for(20s)) return {};
        return cat.read_stdout();
    }
};

std::string servers(const std::string& host, std::uint16_t port, int kind, const std::string& limit = "") {
    return "zandrel.test=" + host + ":" + std::to_string(port) + ":" + std::to_string(kind) +
           (limit.empty() ? "" : ":" + limit);
}

std::string unix_lines(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Nothing secret in the log: not the password, nor the encoded login exchange.
void expect_no_credentials(const std::string& log) {
    EXPECT_EQ(log.find(k_password), std::string::npos) << log;
    EXPECT_EQ(log.find(ovkproduct::base64_encode(std::string(k_password))), std::string::npos) << log;
    EXPECT_EQ(log.find(ovkproduct::base64_encode(std::string(k_user))), std::string::npos) << log;
}

TEST(smtp_email, a_report_with_attachments_arrives_whole_over_every_secure_path) {
    struct path_case {
        const char* tls;
        int kind;
        const char* mechanisms;
        const char* used;
        bool account_from_settings;
    };
    const path_case cases[] = {
        {"implicit", 1, "LOGIN,PLAIN,CRAM-MD5", "LOGIN", false},
        {"starttls", 2, "PLAIN,CRAM-MD5", "PLAIN", true},
        // A plain row whose server offers STARTTLS is upgraded before the login.
        {"starttls", 0, "CRAM-MD5", "CRAM-MD5", false},
    };
    // A lone "." line and a line starting with "." must not end the DATA; a 100 KB paragraph must not be cut.
    std::string paragraph;
    while (paragraph.size() < 100 * 1024) paragraph += "代理日志 proxy log line without a break. ";
    const std::string content = "你好，\n程序在启动时崩溃。\n.\n.hidden line\r\n\n" + paragraph + "\nend";
    const std::string binary = test_file::pattern(70000, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        smtp_peer peer;
        ASSERT_TRUE(peer.make_certificate());
        ASSERT_TRUE(peer.start_aiosmtpd(
            c.tls, {"--user", k_user, "--password", k_password, "--mechanisms", c.mechanisms}));
        zandrel_test::temp_dir home{"zandrel-mail"};
        ASSERT_TRUE(test_file::write(home.file("files/截图 1.png"), binary));
        ASSERT_TRUE(test_file::write(home.file("files/empty.log"), ""));
        mail_run run;
        run.args = {"--attach", home.file("files/截图 1.png"), "--attach", home.file("files/empty.log")};
        if (!c.account_from_settings)
            run.args.insert(run.args.end(), {"--account", k_account, "--password", k_password});
        run.env = {{"ZANDREL_MAIL_SERVERS", servers("localhost", peer.port(), c.kind)},
                   {"SSL_CERT_FILE", peer.cert_file()}};
        if (c.account_from_settings) {
            run.env.insert(run.env.end(), {{"ZANDREL_FEEDBACK_ACCOUNT", k_account},
                                           {"ZANDREL_FEEDBACK_PASSWORD", k_password}});
            run.env_unset = {"ZANDREL_MAIL_DRIVER_UNUSED"};
        }
        ASSERT_TRUE(run.run(home, content));
        ASSERT_EQ(run.exit_code, 0) << run.error << run.log;

        smtp_peer::mail mail;
        ASSERT_TRUE(peer.received(1, mail));
        EXPECT_EQ(peer.logins(), std::string(c.used) + "\t" + k_user + "\n");
        EXPECT_EQ(mail["mail_from"], k_account);
        EXPECT_EQ(mail["rcpt"], k_account);
        EXPECT_EQ(mail["from_name"], "user@example.test");
        EXPECT_EQ(mail["from_addr"], k_account);
        EXPECT_EQ(mail["reply_to"], "user@example.test");
        EXPECT_EQ(mail["to"], k_account);
        EXPECT_EQ(mail["subject"], k_title);
        EXPECT_EQ(mail["x_priority"], "3 (Normal)");
        EXPECT_EQ(mail["date_zone"], "yes") << mail["date"];
        EXPECT_EQ(mail["content_type"], "multipart/mixed");
        EXPECT_EQ(mail["charset"], "utf-8");
        EXPECT_EQ(mail["defects"], "0");
        EXPECT_LE(std::stoul(mail["max_line"]), 998u);
        EXPECT_EQ(unix_lines(mail.body), unix_lines(content));
        ASSERT_EQ(mail.all("attachment"), (std::vector<std::string>{"截图 1.png", "empty.log"}));
        EXPECT_TRUE(mail.attachments[0] == binary) << "binary attachment differs";
        EXPECT_EQ(mail.attachments[1], "");
        expect_no_credentials(run.log);
    }
}

TEST(smtp_email, a_report_without_attachments_is_a_single_text_part) {
    smtp_peer peer;
    ASSERT_TRUE(peer.make_certificate());
    ASSERT_TRUE(peer.start_aiosmtpd("implicit", {"--user", k_user, "--password", k_password}));
    zandrel_test::temp_dir home{"zandrel-mail"};
    mail_run run;
    run.args = {"--account", k_account, "--password", k_password};
    run.env = {{"ZANDREL_MAIL_SERVERS", servers("localhost", peer.port(), 1)},
               {"SSL_CERT_FILE", peer.cert_file()}};
    ASSERT_TRUE(run.run(home, "单行内容"));
    ASSERT_EQ(run.exit_code, 0) << run.error;
    smtp_peer::mail mail;
    ASSERT_TRUE(peer.received(1, mail));
    EXPECT_EQ(mail["content_type"], "text/plain");
    EXPECT_EQ(mail["charset"], "utf-8");
    EXPECT_EQ(unix_lines(mail.body), "单行内容");
    EXPECT_TRUE(mail.all("attachment").empty());
}

TEST(smtp_email, every_error_a_user_can_meet_is_reported_by_its_text) {
    smtp_peer tls_peer;
    ASSERT_TRUE(tls_peer.make_certificate());
    ASSERT_TRUE(tls_peer.start_aiosmtpd("implicit", {"--user", k_user, "--password", k_password}));
    smtp_peer wrong_name_peer;
    ASSERT_TRUE(wrong_name_peer.make_certificate("DNS:other.test"));
    ASSERT_TRUE(wrong_name_peer.start_aiosmtpd("implicit", {"--user", k_user, "--password", k_password}));
    smtp_peer clear_peer;
    ASSERT_TRUE(clear_peer.start_aiosmtpd("none", {"--user", k_user, "--password", k_password}));
    smtp_peer no_mechanism_peer;
    ASSERT_TRUE(no_mechanism_peer.make_certificate());
    ASSERT_TRUE(no_mechanism_peer.start_aiosmtpd("implicit", {"--mechanisms", ""}));
    smtp_peer endless_peer;
    ASSERT_TRUE(endless_peer.start_scripted("endless_continuation"));

    zandrel_test::temp_dir files{"zandrel-mail-files"};
    const std::string fifo = files.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = files.file("big.bin");
    ASSERT_TRUE(test_file::write(big, ""));
    ASSERT_EQ(::truncate(big.c_str(), 2 * 1048576 + 1), 0);

    const std::string good = servers("localhost", tls_peer.port(), 1);
    const std::string trust = tls_peer.cert_file();
    struct error_case {
        const char* what;
        std::vector<std::string> args;
        std::string servers;
        std::string cert;
        std::string text;
        // What the log says about it.
        std::string logged;
    };
    const std::vector<error_case> cases = {
        {"no account", {}, good, trust, "No feedback account configured", "no feedback account configured"},
        {"account without @",
         {"--account", "report"},
         good,
         trust,
         "invalid email addr format 'report'",
         "invalid email addr format 'report'"},
        {"account with two @",
         {"--account", "a@b@zandrel.test"},
         good,
         trust,
         "invalid email addr format 'a@b@zandrel.test'",
         "invalid email addr format"},
        {"domain without row",
         {"--account", "report@other.test"},
         good,
         trust,
         "Unsupport smtp address",
         "Csmtp failed <Unsupport smtp address>"},
        {"domain in other case",
         {"--account", "report@ZANDREL.test"},
         good,
         trust,
         "Unsupport smtp address",
         "Csmtp failed <Unsupport smtp address>"},
        {"missing attachment",
         {"--attach", files.file("absent")},
         good,
         trust,
         "Attachment file does not exist",
         "Csmtp failed <Attachment file does not exist>"},
        {"fifo attachment",
         {"--attach", fifo},
         good,
         trust,
         "Attachment cannot be read: " + fifo + " is a FIFO",
         "Csmtp failed <Attachment cannot be read: " + fifo + " is a FIFO>"},
        {"directory attachment",
         {"--attach", files.path()},
         good,
         trust,
         "Attachment cannot be read: " + files.path() + " is a directory",
         "Csmtp failed <Attachment cannot be read: " + files.path() + " is a directory>"},
        {"attachments over the limit",
         {"--attach", big},
         servers("localhost", tls_peer.port(), 1, "1"),
         trust,
         "Message is too big",
         "Csmtp failed <Message is too big>"},
        {"wrong password",
         {"--password", "wrong"},
         good,
         trust,
         "Bad login or password: 535 5.7.8 Authentication credentials invalid",
         "Csmtp failed <Bad login or password: 535 5.7.8 Authentication credentials invalid>"},
        {"untrusted certificate",
         {},
         good,
         "",
         "SSL problem: TLS handshake with localhost:" + std::to_string(tls_peer.port()) +
             ": certificate not accepted: self-signed certificate",
         "certificate of 'localhost' not accepted <18: self-signed certificate>"},
        {"certificate for another name",
         {},
         servers("localhost", wrong_name_peer.port(), 1),
         wrong_name_peer.cert_file(),
         "SSL problem: TLS handshake with localhost:" + std::to_string(wrong_name_peer.port()) +
             ": certificate not accepted: hostname mismatch",
         "certificate of 'localhost' not accepted <62: hostname mismatch>"},
        {"credentials in the clear",
         {},
         servers("localhost", clear_peer.port(), 0),
         "",
         "The STARTTLS command is not supported by the server",
         "offers no STARTTLS; no credentials are sent in the clear"},
        {"no known mechanism",
         {},
         servers("localhost", no_mechanism_peer.port(), 1),
         no_mechanism_peer.cert_file(),
         "AUTH LOGIN is not supported by the server: it offers no mechanism",
         "Csmtp failed <AUTH LOGIN is not supported by the server: it offers no mechanism>"},
        {"a greeting that never ends",
         {},
         servers("127.0.0.1", endless_peer.port(), 0),
         "",
         "Server reply is too long",
         "Csmtp failed <Server reply is too long>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zandrel_test::temp_dir home{"zandrel-mail"};
        mail_run run;
        const bool no_account = std::string(c.what) == "no account";
        if (!no_account) run.args = {"--account", k_account, "--password", k_password};
        // A later option of the same name is refused by the driver, so the case's own come first.
        std::vector<std::string> args = c.args;
        for (std::size_t i = 0; i < run.args.size(); i += 2) {
            bool overridden = false;
            for (std::size_t j = 0; j < args.size(); j += 2)
                overridden = overridden || args[j] == run.args[i];
            if (!overridden) args.insert(args.end(), {run.args[i], run.args[i + 1]});
        }
        run.args = args;
        run.env = {{"ZANDREL_MAIL_SERVERS", c.servers}};
        if (!c.cert.empty()) run.env.emplace_back("SSL_CERT_FILE", c.cert);
        ASSERT_TRUE(run.run(home, "content of the report"));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.error, c.text + "\n");
        EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
        expect_no_credentials(run.log);
        EXPECT_EQ(run.log.find("content of the report"), std::string::npos) << run.log;
    }
    // Nothing got through, and the clear-text server never saw a login.
    EXPECT_EQ(tls_peer.mail_count(), 0);
    EXPECT_EQ(clear_peer.logins(), "");
    EXPECT_EQ(clear_peer.mail_count(), 0);
}

// The mail server cannot be reached: the driver says why in the words of the layer that failed, after the
// code's text, and the log has it too.
TEST(smtp_email, a_connection_that_fails_is_reported_with_its_reason) {
    const zandrel_test::port_holder refusing(zandrel_test::port_holder::kind::closed);
    ASSERT_NE(refusing.port(), 0);
    smtp_peer closing;
    ASSERT_TRUE(closing.start_scripted("close_at_once"));
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    struct failure_case {
        const char* what;
        std::string servers;
        // What the driver says (its start, when the rest is the resolver's), and what the log says about it.
        std::string text;
        std::string logged;
    };
    const failure_case cases[] = {
        {"a port held closed", servers("127.0.0.1", refusing.port(), 0),
         "Connection to the server failed: connect to " + at(refusing.port()) + ": Connection refused\n",
         "connect to '" + at(refusing.port()) + "' failed <111: Connection refused>"},
        {"a server that closes at once", servers("127.0.0.1", closing.port(), 0),
         "Server has closed the connection\n", "Csmtp failed <Server has closed the connection>"},
        // The resolver's own reason follows; its words are the resolver's.
        {"a name that does not resolve", servers("no-such-host.invalid", 25, 0),
         "Unable to determine remote server: cannot resolve no-such-host.invalid: ",
         "cannot resolve smtp server 'no-such-host.invalid'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zandrel_test::temp_dir home{"zandrel-mail"};
        mail_run run;
        run.args = {"--account", k_account, "--password", k_password};
        run.env = {{"ZANDREL_MAIL_SERVERS", c.servers}};
        ASSERT_TRUE(run.run(home, "content of the report"));
        EXPECT_EQ(run.exit_code, 1);
        if (c.text.ends_with('\n')) {
            EXPECT_EQ(run.error, c.text);
        } else {
            EXPECT_TRUE(run.error.starts_with(c.text)) << run.error;
            EXPECT_GT(run.error.size(), c.text.size() + 1) << run.error;
        }
        EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    }
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + " | ";
    return text;
}

// One run of the driver against the scripted server: step gets reply, after which the server closes its side
// (close) or not and answers nothing more, not even QUIT. What the driver said, how long it took and what the
// server read, also after its reply.
struct step_run {
    mail_run run;
    std::chrono::steady_clock::duration took{};
    std::vector<std::string> session;

    ::testing::AssertionResult send(const char* step, const char* reply, bool close) {
        smtp_peer peer;
        if (auto started = peer.start_scripted(
                "step_reply", {"--at", step, "--reply", reply, "--then", close ? "close" : "ignore"});
            !started) {
            return started;
        }
        zandrel_test::temp_dir home{"zandrel-mail"};
        run.args = {"--account", k_account, "--password", k_password};
        run.env = {{"ZANDREL_MAIL_SERVERS", servers("127.0.0.1", peer.port(), 0)}};
        const auto start = std::chrono::steady_clock::now();
        if (auto ran = run.run(home, "content of the report"); !ran) return ran;
        took = std::chrono::steady_clock::now() - start;
        session = peer.last_session();
        return ::testing::AssertionSuccess();
    }
    bool quit_sent() const { return std::find(session.begin(), session.end(), "QUIT") != session.end(); }
};

// Every wait of the table is minutes long (300 s for most replies); an outcome the server has already given
// comes well within this.
constexpr auto k_at_once = 60s;

// A server that refuses a step and closes (421, RFC 5321 4.2.2), or refuses and then ignores QUIT: the
// refusal is what the user learns, with the server's own code and text, at once. A QUIT follows only a
// refusal after which the server still takes commands.
TEST(smtp_email, a_refusal_is_reported_at_once_with_the_servers_code_and_text) {
    struct refusal_case {
        const char* step;
        const char* reply;
        bool close;
        std::string reason;
        bool quit;
    };
    const std::string mail_from = "Server returned error after sending MAIL FROM: ";
    const std::string rcpt_to = "Server returned error after sending RCPT TO: ";
    const std::string data = "Server returned error after sending DATA: ";
    const refusal_case cases[] = {
        {"greeting", "421 4.3.2 closing for maintenance", true,
         "Server refused the session: 421 4.3.2 closing for maintenance", false},
        {"greeting", "554 5.3.2 no service here", false,
         "Server refused the session: 554 5.3.2 no service here", false},
        {"mail", "421 4.7.0 try again later", true, mail_from + "421 4.7.0 try again later", false},
        {"mail", "550 5.7.1 sender refused", false, mail_from + "550 5.7.1 sender refused", true},
        {"rcpt", "421 4.4.5 too many connections", true, rcpt_to + "421 4.4.5 too many connections", false},
        {"rcpt", "550-5.1.1 no such user\\r\\n550 5.1.1 ask the postmaster", false,
         rcpt_to + "550 5.1.1 no such user 5.1.1 ask the postmaster", true},
        {"data", "421 4.3.0 shutting down", true, data + "421 4.3.0 shutting down", false},
        {"data", "554 5.5.1 no valid recipients", false, data + "554 5.5.1 no valid recipients", true},
        {"dot", "421 4.3.0 shutting down", true, "Error in message body: 421 4.3.0 shutting down", false},
        {"dot", "554 5.7.1 message refused", false, "Error in message body: 554 5.7.1 message refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.reply);
        step_run r;
        ASSERT_TRUE(r.send(c.step, c.reply, c.close));
        EXPECT_EQ(r.run.exit_code, 1);
        EXPECT_EQ(r.run.error, c.reason + "\n");
        EXPECT_NE(r.run.log.find("Csmtp failed <" + c.reason + ">"), std::string::npos) << r.run.log;
        EXPECT_LT(r.took, k_at_once);
        EXPECT_EQ(r.quit_sent(), c.quit) << joined_lines(r.session);
    }
}

// A login the server refuses, for now or for good, on one line or several: the user learns the server's
// code and words, a temporary failure never reads as a wrong password, and nothing the client sent (the
// password, the encoded exchange) comes back in the text or the log, even where the server quotes it.
TEST(smtp_email, a_refused_login_keeps_the_servers_code_and_words_but_no_credential) {
    struct login_case {
        const char* mechanism;
        // {sent}: the line the client sent; {decoded}: its base64 decoding; {user}: LOGIN's encoded user
        const char* reply;
        std::string reason;
    };
    const std::string bad = "Bad login or password: ";
    const std::string later = "Server cannot check the login now: ";
    const login_case cases[] = {
        {"LOGIN", "454 4.7.0 Temporary authentication failure",
         later + "454 4.7.0 Temporary authentication failure"},
        {"LOGIN",
         "534-5.7.9 Application-specific password required.\\r\\n534 5.7.9 Learn more at "
         "https://mail.zandrel.test/asp",
         bad + "534 5.7.9 Application-specific password required. 5.7.9 Learn more at "
               "https://mail.zandrel.test/asp"},
        {"LOGIN", "535 5.7.8 '{decoded}' ({sent}) is not the password of {user}",
         bad + "535 5.7.8 '****' (****) is not the password of ****"},
        {"PLAIN", "535-5.7.8 Username and Password not accepted:\\r\\n535 5.7.8 {sent} = {decoded}",
         "Server returned error after sending AUTH PLAIN: 535 5.7.8 Username and Password not accepted: "
         "5.7.8 **** = report report ****"},
        {"CRAM-MD5", "535 5.7.8 {decoded} is wrong", bad + "535 5.7.8 **** is wrong"},
        {"CRAM-MD5", "454 4.7.0 {sent}: try again later", later + "454 4.7.0 ****: try again later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mechanism) + " " + c.reply);
        smtp_peer peer;
        ASSERT_TRUE(peer.make_certificate());
        ASSERT_TRUE(peer.start_scripted("login_reply", {"--mechanism", c.mechanism, "--reply", c.reply}));
        zandrel_test::temp_dir home{"zandrel-mail"};
        mail_run run;
        // The trace of the dialogue shows the refusal too, and no more of what was sent.
        run.debugging = true;
        run.args = {"--account", k_account, "--password", k_password};
        run.env = {{"ZANDREL_MAIL_SERVERS", servers("127.0.0.1", peer.port(), 1)},
                   {"SSL_CERT_FILE", peer.cert_file()}};
        ASSERT_TRUE(run.run(home, "content of the report"));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.error, c.reason + "\n");
        EXPECT_NE(run.log.find("Csmtp failed <" + c.reason + ">"), std::string::npos) << run.log;
        expect_no_credentials(run.log);
        // The server still takes commands after its refusal: it is told goodbye.
        const auto session = peer.last_session();
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(session.back(), "QUIT") << joined_lines(session);
    }
}

// The server stores the mail, answers 250 to its end and then ignores QUIT: the 250 decides, at once.
TEST(smtp_email, an_accepted_mail_is_a_success_at_once_whatever_becomes_of_the_quit) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "the server closes on QUIT" : "the server ignores QUIT");
        step_run r;
        ASSERT_TRUE(r.send("quit", "", close));
        EXPECT_EQ(r.run.exit_code, 0) << r.run.error << r.run.log;
        EXPECT_EQ(r.run.error, "");
        EXPECT_LT(r.took, k_at_once);
        EXPECT_TRUE(r.quit_sent()) << joined_lines(r.session);
        // The report's one line, without a line end of its own (a soft break ends it).
        EXPECT_NE(std::find(r.session.begin(), r.session.end(), "content of the report="), r.session.end());
    }
}

TEST(smtp_email, the_debug_trace_shows_the_dialogue_but_no_credential) {
    for (const char* mechanism : {"LOGIN", "PLAIN"}) {
        SCOPED_TRACE(mechanism);
        smtp_peer peer;
        ASSERT_TRUE(peer.make_certificate());
        ASSERT_TRUE(peer.start_aiosmtpd(
            "starttls", {"--user", k_user, "--password", k_password, "--mechanisms", mechanism}));
        zandrel_test::temp_dir home{"zandrel-mail"};
        mail_run run;
        run.debugging = true;
        run.args = {"--account", k_account, "--password", k_password};
        run.env = {{"ZANDREL_MAIL_SERVERS", servers("localhost", peer.port(), 2)},
                   {"SSL_CERT_FILE", peer.cert_file()}};
        ASSERT_TRUE(run.run(home, "secret report text"));
        ASSERT_EQ(run.exit_code, 0) << run.error;
        EXPECT_NE(run.log.find("smtp sent: STARTTLS"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find(std::string("AUTH ") + mechanism), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("****"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("smtp reply: 235"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("bytes of the message"), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("secret report text"), std::string::npos) << run.log;
        expect_no_credentials(run.log);
    }
}

// A peer over implicit TLS that logs the report account in, and a run of the driver that sends to it.
struct tls_mail {
    smtp_peer peer;
    zandrel_test::temp_dir home{"zandrel-mail"};

    ::testing::AssertionResult start(std::vector<std::string> args = {}) {
        if (auto made = peer.make_certificate(); !made) return made;
        args.insert(args.end(), {"--user", k_user, "--password", k_password});
        return peer.start_aiosmtpd("implicit", args);
    }
    ::testing::AssertionResult send(const std::string& content, std::vector<std::string> args = {},
                                    const std::string& sender = "user@example.test") {
        mail_run run;
        run.sender = sender;
        run.args = {"--account", k_account, "--password", k_password};
        run.args.insert(run.args.end(), args.begin(), args.end());
        run.env = {{"ZANDREL_MAIL_SERVERS", servers("localhost", peer.port(), 1)},
                   {"SSL_CERT_FILE", peer.cert_file()}};
        if (auto ran = run.run(home, content); !ran) return ran;
        if (run.exit_code != 0) return ::testing::AssertionFailure() << run.error << run.log;
        return ::testing::AssertionSuccess();
    }
};

std::string boundary_of(const std::string& raw) {
    const std::string key = "boundary=\"";
    const auto at = raw.find(key);
    if (at == std::string::npos) return {};
    return raw.substr(at + key.size(), raw.find('"', at + key.size()) - at - key.size());
}

// The text as a reader gets it: every line break (CR LF, LF or CR) a CR LF, nothing added or taken away.
std::string crlf_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            out += text[i];
            continue;
        }
        out += "\r\n";
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// The report arrives as written, whatever its last line end, in a single text part and beside attachments
// alike: no blank line added, no line end taken away; a line too long for quoted-printable is put together
// again whole.
TEST(smtp_email, the_report_arrives_exactly_as_written) {
    tls_mail m;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(test_file::write(m.home.file("files/report.log"), "the attached log\n"));
    const std::string contents[] = {
        "abc",      "abc\n",           "line 1\n\nline 3\r\n\r\n", "two\r\nlines\r",
        ".\n..\n.", "trailing blank ", std::string(200, 'x'),      "",
    };
    int n = 0;
    for (const bool attached : {false, true}) {
        for (const std::string& content : contents) {
            SCOPED_TRACE((attached ? "with an attachment: '" : "alone: '") + content.substr(0, 20) + "'");
            std::vector<std::string> args;
            if (attached) args = {"--attach", m.home.file("files/report.log")};
            ASSERT_TRUE(m.send(content, args));
            smtp_peer::mail mail;
            ASSERT_TRUE(m.peer.received(++n, mail));
            EXPECT_EQ(mail.body, crlf_lines(content));
            EXPECT_EQ(mail["content_type"], attached ? "multipart/mixed" : "text/plain");
            EXPECT_EQ(mail["defects"], "0");
            EXPECT_LE(std::stoul(mail["max_line"]), 78u);
            if (attached) {
                ASSERT_EQ(mail.attachments.size(), 1u);
                EXPECT_EQ(mail.attachments[0], "the attached log\n");
            }
        }
    }
}

TEST(smtp_email, no_body_line_ends_its_part_early) {
    tls_mail m;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(test_file::write(m.home.file("files/report.log"), "the attached log\n"));
    const std::vector<std::string> attach = {"--attach", m.home.file("files/report.log")};
    const std::string old_boundary = "__MESSAGE__ID__54yg6f6h6y456345";
    const std::string first =
        "before\n--" + old_boundary + "\nContent-Type: text/html\n\nmiddle\n--" + old_boundary + "--\nafter";
    ASSERT_TRUE(m.send(first, attach));
    smtp_peer::mail mail1;
    ASSERT_TRUE(m.peer.received(1, mail1));
    // The second mail quotes the first one's real boundary.
    const std::string quoted = boundary_of(mail1.raw);
    ASSERT_FALSE(quoted.empty()) << mail1.raw;
    const std::string second = "quoting the last mail\n--" + quoted + "\n--" + quoted + "--\nend";
    ASSERT_TRUE(m.send(second, attach));
    smtp_peer::mail mail2;
    ASSERT_TRUE(m.peer.received(2, mail2));
    EXPECT_NE(boundary_of(mail2.raw), quoted);
    for (const auto& [mail, content] : {std::pair{&mail1, first}, std::pair{&mail2, second}}) {
        EXPECT_EQ(unix_lines(mail->body), unix_lines(content));
        EXPECT_EQ((*mail)["defects"], "0");
        ASSERT_EQ(mail->all("attachment"), std::vector<std::string>{"report.log"});
        EXPECT_EQ(mail->attachments[0], "the attached log\n");
    }
}

TEST(smtp_email, header_texts_of_any_script_and_length_arrive_as_written_on_short_lines) {
    tls_mail m;
    ASSERT_TRUE(m.start());
    std::string contact;
    while (contact.size() < 1000) contact += "Jürgen Müller, phone +49 30 1234567; ";
    std::string ascii_contact;
    while (ascii_contact.size() < 1000) ascii_contact += "call me at +1 555 0100 after six; ";
    const std::string senders[] = {"Jürgen Müller", contact, ascii_contact, std::string(1000, 'a')};
    int n = 0;
    for (const std::string& sender : senders) {
        SCOPED_TRACE(sender.substr(0, 40));
        ASSERT_TRUE(m.send("text", {}, sender));
        smtp_peer::mail mail;
        ASSERT_TRUE(m.peer.received(++n, mail));
        EXPECT_EQ(mail["reply_to_text"], sender);
        EXPECT_EQ(mail["from_text"], sender);
        EXPECT_EQ(mail["from_addr"], k_account);
        EXPECT_EQ(mail["subject"], k_title);
        EXPECT_EQ(mail["defects"], "0");
        EXPECT_LE(std::stoul(mail["max_line"]), 78u) << mail.raw.substr(0, 2000);
    }
}

TEST(smtp_email, attachments_are_read_to_their_end_whatever_their_size_said) {
    tls_mail m;
    const std::string growing = m.home.file("files/growing.log");
    ASSERT_TRUE(test_file::write(growing, test_file::pattern(1000, 3)));
    // The peer appends to the file between the client's size check and its read.
    ASSERT_TRUE(m.start({"--grow", growing}));
    // /proc files say their size is 0.
    const std::string proc_file = "/proc/version";
    const std::string proc_text = test_file::read(proc_file);
    ASSERT_GT(proc_text.size(), 54u);
    ASSERT_TRUE(m.send("text", {"--attach", proc_file, "--attach", growing}));
    smtp_peer::mail mail;
    ASSERT_TRUE(m.peer.received(1, mail));
    const std::string grown = test_file::read(growing);
    ASSERT_GT(grown.size(), 1000u);
    ASSERT_EQ(mail.all("attachment"), (std::vector<std::string>{"version", "growing.log"}));
    EXPECT_EQ(mail.attachments[0], proc_text);
    EXPECT_TRUE(mail.attachments[1] == grown)
        << "received " << mail.attachments[1].size() << " of " << grown.size() << " bytes";
    EXPECT_EQ(mail["defects"], "0");
}

}  // namespace
