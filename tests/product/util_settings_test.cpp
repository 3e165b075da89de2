// The settings reader: the defaults, the settings file, the environment overrides, and the refusal of a
// file whose password others may read.
#include "common/util/util_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using ovkproduct::util_settings;

constexpr const char* k_variables[] = {"ZANDREL_MAIL_SERVERS", "ZANDREL_FEEDBACK_ACCOUNT",
                                       "ZANDREL_FEEDBACK_PASSWORD", "ZANDREL_UPDATE_SERVER"};

class util_settings_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        for (const char* name : k_variables) ::unsetenv(name);
        ovkcppbase::ovkdbglog::init(m_dir.path());
    }
    void TearDown() override {
        for (const char* name : k_variables) ::unsetenv(name);
    }

    std::string write_settings(const std::string& body, mode_t mode) {
        const std::string path = m_dir.file("settings.xml");
        EXPECT_TRUE(zandrel_test::test_file::write(path, "<settings>" + body + "</settings>"));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    static bool logged(const std::string& part) {
        const auto lines = ovkcppbase::ovkdbglog::current()->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    zandrel_test::temp_dir m_dir{"zandrel-settings"};
};

std::string rows_text(const util_settings& s) {
    std::string text;
    for (const auto& r : s.mail_servers()) {
        text += r.domain + "=" + r.host + ":" + std::to_string(r.port) + ":" + std::to_string(r.kind) + ";";
    }
    return text;
}

std::string hosts_text(const util_settings& s) {
    std::string text;
    for (const auto& h : s.accepted_hosts()) text += h.host + ":" + std::to_string(h.limit_mib) + ";";
    return text;
}

TEST_F(util_settings_test, without_file_or_environment_the_documented_ports_and_kinds_and_nothing_else) {
    const util_settings s = util_settings::read(m_dir.file("absent.xml"));
    EXPECT_EQ(rows_text(s), "=:465:1;=:587:2;=:25:0;=:465:1;");
    EXPECT_TRUE(s.accepted_hosts().empty());
    EXPECT_EQ(s.feedback_account(), "");
    EXPECT_EQ(s.feedback_password(), "");
    EXPECT_EQ(s.update_host(), "");
    EXPECT_EQ(s.update_port(), 80);
}

TEST_F(util_settings_test, a_private_file_gives_every_key_and_rows_fall_back_to_their_position) {
    const std::string path = write_settings(
        "<mail_servers>a.example=smtp.a.example;b.example=smtp.b.example:2525;"
        "c.example=smtp.c.example:26:1:10;d.example=smtp.a.example:465:1;</mail_servers>"
        "<feedback_account>report@a.example</feedback_account>"
        "<feedback_password>secret^pw</feedback_password>"
        "<update_server>updates.example:8080</update_server>",
        0600);
    const util_settings s = util_settings::read(path);
    EXPECT_EQ(rows_text(s),
              "a.example=smtp.a.example:465:1;b.example=smtp.b.example:2525:2;c.example=smtp.c.example:26:1;"
              "d.example=smtp.a.example:465:1;");
    // A host shared by two rows is accepted once, with the first row's limit.
    EXPECT_EQ(hosts_text(s), "smtp.a.example:3072;smtp.b.example:3072;smtp.c.example:10;");
    EXPECT_EQ(s.feedback_account(), "report@a.example");
    EXPECT_EQ(s.feedback_password(), "secret^pw");
    EXPECT_EQ(s.update_host(), "updates.example");
    EXPECT_EQ(s.update_port(), 8080);
}

TEST_F(util_settings_test, each_environment_variable_overrides_its_key_alone) {
    const std::string path = write_settings(
        "<mail_servers>a.example=smtp.a.example</mail_servers><feedback_account>file@a.example</"
        "feedback_account>"
        "<feedback_password>filepw</feedback_password><update_server>file.example</update_server>",
        0600);
    ::setenv("ZANDREL_MAIL_SERVERS", "x.example=127.0.0.1:2525:0", 1);
    util_settings s = util_settings::read(path);
    EXPECT_EQ(rows_text(s), "x.example=127.0.0.1:2525:0;");
    EXPECT_EQ(hosts_text(s), "127.0.0.1:3072;");
    EXPECT_EQ(s.feedback_account(), "file@a.example");

    ::setenv("ZANDREL_FEEDBACK_ACCOUNT", "env@x.example", 1);
    ::setenv("ZANDREL_FEEDBACK_PASSWORD", "envpw", 1);
    ::setenv("ZANDREL_UPDATE_SERVER", "127.0.0.1", 1);
    s = util_settings::read(path);
    EXPECT_EQ(s.feedback_account(), "env@x.example");
    EXPECT_EQ(s.feedback_password(), "envpw");
    EXPECT_EQ(s.update_host(), "127.0.0.1");
    EXPECT_EQ(s.update_port(), 80);
}

TEST_F(util_settings_test, a_file_whose_password_others_may_read_is_refused_whole) {
    for (const mode_t mode : {0640, 0604, 0644}) {
        const std::string path = write_settings(
            "<mail_servers>a.example=smtp.a.example</mail_servers><feedback_password>pw</feedback_password>",
            mode);
        const util_settings s = util_settings::read(path);
        EXPECT_EQ(s.feedback_password(), "") << std::oct << mode;
        EXPECT_EQ(rows_text(s), "=:465:1;=:587:2;=:25:0;=:465:1;") << std::oct << mode;
    }
    EXPECT_TRUE(
        logged("holds a password and its group or others may read it; file ignored, make it mode 0600"));
    EXPECT_FALSE(logged("] pw"));

    // Without a password a readable file is fine, and the environment still supplies the secret.
    ::setenv("ZANDREL_FEEDBACK_PASSWORD", "envpw", 1);
    const util_settings s =
        util_settings::read(write_settings("<feedback_account>a@a.example</feedback_account>", 0644));
    EXPECT_EQ(s.feedback_account(), "a@a.example");
    EXPECT_EQ(s.feedback_password(), "envpw");
}

TEST_F(util_settings_test, malformed_values_are_logged_and_leave_the_key_as_it_was) {
    const std::string path = write_settings(
        "<mail_servers>a.example=smtp.a.example:25:0</mail_servers><update_server>u.example:81</"
        "update_server>",
        0600);
    const char* bad_tables[] = {"x.example",         "=host",
                                "x.example=",        "x.example=h:0",
                                "x.example=h:70000", "x.example=h:25:3",
                                "x.example=h:25:x",  "ok.example=h;x.example=h:25:1:0"};
    for (const char* table : bad_tables) {
        ::setenv("ZANDREL_MAIL_SERVERS", table, 1);
        EXPECT_EQ(rows_text(util_settings::read(path)), "a.example=smtp.a.example:25:0;") << table;
    }
    EXPECT_TRUE(logged("is not domain=host[:port[:kind[:limit]]]; table unchanged"));

    for (const char* server : {"u2.example:0", "u2.example:http", "u2.example:"}) {
        ::setenv("ZANDREL_UPDATE_SERVER", server, 1);
        const util_settings s = util_settings::read(path);
        EXPECT_EQ(s.update_host() + ":" + std::to_string(s.update_port()), "u.example:81") << server;
    }
    EXPECT_TRUE(logged("of ZANDREL_UPDATE_SERVER is not host[:port]; ignored"));

    // An empty variable is a deliberate override: no mail servers at all.
    ::setenv("ZANDREL_MAIL_SERVERS", "", 1);
    EXPECT_TRUE(util_settings::read(path).mail_servers().empty());
}

TEST_F(util_settings_test, get_reads_the_configuration_directory_once) {
    ::setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
    ASSERT_EQ(::mkdir(m_dir.file("zandrel").c_str(), 0700), 0);
    ASSERT_TRUE(zandrel_test::test_file::write(
        m_dir.file("zandrel/settings.xml"),
        "<settings><feedback_account>a@a.example</feedback_account></settings>"));
    EXPECT_EQ(util_settings::default_path(), m_dir.file("zandrel/settings.xml"));
    // get() reads once per process and another test may have read already: the check runs in a
    // freshly started copy of this test (a death-test child).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const util_settings& first = util_settings::get();
            ::setenv("ZANDREL_FEEDBACK_ACCOUNT", "later@a.example", 1);
            const bool same = &util_settings::get() == &first;
            const std::string account = util_settings::get().feedback_account();
            std::fprintf(stderr, "same object %d, account '%s'\n", same, account.c_str());
            std::exit(same && account == "a@a.example" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
