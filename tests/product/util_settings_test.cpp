// The settings reader: the defaults, the settings file, the environment overrides, and the refusal of a
// file that someone else may change or whose password others may read.
#include "common/util/util_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using ovkproduct::util_settings;

// SetUp and TearDown unset these four variables, so neither the user's own environment nor a
// setenv from an earlier test reaches util_settings::read.
constexpr const char* k_variables[] = {"ZANDREL_MAIL_SERVERS", "ZANDREL_FEEDBACK_ACCOUNT",
                                       "ZANDREL_FEEDBACK_PASSWORD", "ZANDREL_UPDATE_SERVER"};

// Each test gets its own temporary directory, an environment without the four overrides, and a
// debug log in which the reader's messages can be searched.
class util_settings_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        for (const char* name : k_variables) ::unsetenv(name);
        // The log is started before any read, so the messages the reader writes can be looked up
        // later with logged() and refusals().
        ovkcppbase::ovkdbglog::init(m_dir.path());
    }
    void TearDown() override {
        for (const char* name : k_variables) ::unsetenv(name);
    }

    // Wraps body in the <settings> root element and writes it as settings.xml in the test
    // directory. The chmod then sets exactly the mode the case names, whatever mode the file was
    // created with.
    std::string write_settings(const std::string& body, mode_t mode) {
        const std::string path = m_dir.file("settings.xml");
        EXPECT_TRUE(zandrel_test::test_file::write(path, "<settings>" + body + "</settings>"));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // Searches every line of the current log, not only this test's lines. So
    // EXPECT_FALSE(logged("s3cret-pw")) covers everything logged so far in the process.
    static bool logged(const std::string& part) {
        const auto lines = ovkcppbase::ovkdbglog::current()->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    zandrel_test::temp_dir m_dir{"zandrel-settings"};
};

// Renders the table as "domain=host:port:kind;" per row, so a whole table is compared as one
// string. The defaults render as "=:465:1;" because their domain and host are empty.
std::string rows_text(const util_settings& s) {
    std::string text;
    for (const auto& r : s.mail_servers()) {
        text += r.domain + "=" + r.host + ":" + std::to_string(r.port) + ":" + std::to_string(r.kind) + ";";
    }
    return text;
}

// Renders the accepted hosts as "host:limit_mib;" in the order the reader gives them.
std::string hosts_text(const util_settings& s) {
    std::string text;
    for (const auto& h : s.accepted_hosts()) text += h.host + ":" + std::to_string(h.limit_mib) + ";";
    return text;
}

TEST_F(util_settings_test, without_file_or_environment_the_documented_ports_and_kinds_and_nothing_else) {
    const util_settings s = util_settings::read(m_dir.file("absent.xml"));
    // With no file, there are four rows with empty domain and host, with ports 465, 587, 25, 465
    // and kinds 1, 2, 0, 1.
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
    // A missing port or kind comes from the default row at the same index. Row 0
    // "a.example=smtp.a.example" becomes 465:1. Row 1 keeps its given 2525 but takes kind 2 from
    // default row 1 (587:2). Rows c and d give their own values.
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
    // s is not const because it is read again further down. Each read takes the environment as it
    // stands at the call.
    util_settings s = util_settings::read(path);
    // The variable replaces the file's whole table rather than merging rows. The accepted hosts
    // are then derived from the new table alone.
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
    // A server given without a port falls back to 80.
    EXPECT_EQ(s.update_port(), 80);
}

// How a settings file is made, and whether the reader takes it.
struct file_case {
    // Used as the test-name suffix by INSTANTIATE_TEST_SUITE_P and printed by PrintTo.
    const char* name;
    mode_t mode;
    // Whether the body holds a feedback_password element; only then do group or other read bits
    // refuse the file.
    bool password;
    std::size_t size;  // the whole file padded to this many bytes; 0 leaves it unpadded
    bool other_owner;  // given to uid 65534, which needs root
    bool link;         // settings.xml is a symbolic link to the file
    bool accepted;
    const char* rule;  // what the log and the settings say of a refused file, after its path
};

// Names the row in gtest's failure lines instead of a byte dump.
void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

// 1048576 bytes, the limit quoted in the over_one_mib rule. exactly_one_mib is accepted and k_mib
// + 1 is refused.
constexpr std::size_t k_mib = 1024 * 1024;

// Both rule texts follow "settings file '<path>' " in the log line and in file_problem().
constexpr const char* k_writable = "may be changed by its group or others; file ignored, make it mode 0600";
constexpr const char* k_readable_password =
    "holds a password and its group or others may read it; file ignored, make it mode 0600";

// 0604 and 0644 are accepted without a password but refused with one. Any group or other write bit
// is refused whether or not a password is present.
const file_case k_file_cases[] = {
    {"private_with_password", 0600, true, 0, false, false, true, ""},
    {"readable_without_password", 0604, false, 0, false, false, true, ""},
    {"group_readable_without_password", 0644, false, 0, false, false, true, ""},
    {"exactly_one_mib", 0600, true, k_mib, false, false, true, ""},
    {"others_may_write", 0602, true, 0, false, false, false, k_writable},
    {"group_may_write", 0620, true, 0, false, false, false, k_writable},
    {"group_and_others_may_write", 0622, true, 0, false, false, false, k_writable},
    {"others_may_write_without_password", 0602, false, 0, false, false, false, k_writable},
    {"group_may_read_password", 0640, true, 0, false, false, false, k_readable_password},
    {"others_may_read_password", 0604, true, 0, false, false, false, k_readable_password},
    {"all_may_read_password", 0644, true, 0, false, false, false, k_readable_password},
    {"over_one_mib", 0600, true, k_mib + 1, false, false, false,
     "is larger than 1048576 bytes; file ignored"},
    {"another_owner", 0600, true, 0, true, false, false,
     "belongs to uid 65534, neither this user (uid 0) nor root; file ignored"},
    // A link is judged by the file it names.
    {"symbolic_link_to_a_private_file", 0600, true, 0, false, true, true, ""},
    {"symbolic_link_to_a_writable_file", 0622, true, 0, false, true, false, k_writable},
};

class util_settings_file_test : public util_settings_test, public ::testing::WithParamInterface<file_case> {
  protected:
    // Counts only lines containing "; file ignored". The test compares the count before and after
    // one read, so lines from earlier tests don't matter. The non-XML message "defaults used" is
    // not counted.
    static std::size_t refusals() {
        const auto lines = ovkcppbase::ovkdbglog::current()->lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("; file ignored") != std::string::npos;
        }));
    }
};

// Anyone who may change the file could send the mail, and the password with it, to a server of theirs;
// a refused file yields nothing of its own, while the environment still applies.
TEST_P(util_settings_file_test, only_a_file_nobody_else_controls_is_read) {
    const file_case& c = GetParam();
    if (c.other_owner && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    std::string body =
        "<mail_servers>a.example=smtp.a.example</mail_servers>"
        "<feedback_account>a@a.example</feedback_account>";
    if (c.password) body += "<feedback_password>s3cret-pw</feedback_password>";
    // frame is 28 bytes: "<settings>" (10), "</settings>" (11) and the empty comment (7). The
    // padding comment gets size − 28 − body.size() x's, so the written file is exactly size bytes.
    // Both sized rows are far larger than frame plus body, so the subtraction cannot wrap.
    const std::size_t frame = std::string("<settings></settings><!---->").size();
    if (c.size != 0) body += "<!--" + std::string(c.size - frame - body.size(), 'x') + "-->";
    std::string path = write_settings(body, c.mode);
    if (c.size != 0) {
        // Checks the padding arithmetic before relying on the size rule.
        ASSERT_EQ(zandrel_test::test_file::read(path).size(), c.size);
    }
    if (c.other_owner) {
        // Gives both owner and group to 65534; the expected rule text names that uid and uid 0 as
        // this user.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    if (c.link) {
        const std::string target = m_dir.file("target.xml");
        // The written file becomes target.xml, keeping its mode and padding, and settings.xml
        // becomes a link to it. The reader opens the same path as in the other cases.
        ASSERT_EQ(::rename(path.c_str(), target.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    ::setenv("ZANDREL_UPDATE_SERVER", "env.example:81", 1);

    const std::size_t before = refusals();
    const util_settings s = util_settings::read(path);
    if (c.accepted) {
        EXPECT_EQ(rows_text(s), "a.example=smtp.a.example:465:1;");
        EXPECT_EQ(s.feedback_account(), "a@a.example");
        EXPECT_EQ(s.feedback_password(), c.password ? "s3cret-pw" : "");
        EXPECT_EQ(refusals(), before);
        EXPECT_EQ(s.file_problem(), "");
    } else {
        // A refused file contributes nothing: the default table, no accepted hosts, and empty
        // account and password.
        EXPECT_EQ(rows_text(s), "=:465:1;=:587:2;=:25:0;=:465:1;");
        EXPECT_TRUE(s.accepted_hosts().empty());
        EXPECT_EQ(s.feedback_account(), "");
        EXPECT_EQ(s.feedback_password(), "");
        EXPECT_EQ(refusals(), before + 1);
        // The one rule that refused it, and only that one.
        const std::string said = "settings file '" + path + "' " + c.rule;
        // Matches the full message, so a refusal for a different rule, such as "readable" instead
        // of "writable", fails here.
        EXPECT_TRUE(logged(said)) << said;
        EXPECT_EQ(s.file_problem(), said);
    }
    EXPECT_EQ(s.update_host() + ":" + std::to_string(s.update_port()), "env.example:81");
    // The password must not appear in the log, whether the file was accepted or refused.
    EXPECT_FALSE(logged("s3cret-pw"));
}

// The empty prefix and the name lambda make each case appear as
// only_a_file_nobody_else_controls_is_read/<name>.
INSTANTIATE_TEST_SUITE_P(, util_settings_file_test, ::testing::ValuesIn(k_file_cases),
                         [](const ::testing::TestParamInfo<file_case>& info) { return info.param.name; });

TEST_F(util_settings_test, a_file_that_is_not_xml_gives_the_defaults_and_its_text_is_not_logged) {
    // The feedback_password element and the root are never closed, so the text is not well-formed
    // XML.
    const std::string path = write_settings(
        "<mail_servers>a.example=smtp.a.example</mail_servers><feedback_password>s3cret-pw", 0600);
    const util_settings s = util_settings::read(path);
    EXPECT_EQ(rows_text(s), "=:465:1;=:587:2;=:25:0;=:465:1;");
    EXPECT_EQ(s.feedback_password(), "");
    EXPECT_TRUE(logged("is not readable as <settings>; defaults used"));
    EXPECT_EQ(s.file_problem(), "settings file '" + path + "' is not readable as <settings>; defaults used");
    EXPECT_FALSE(logged("s3cret-pw"));
}

// The file holds a valid table and update server, so every rejected override must leave those
// values in place.
TEST_F(util_settings_test, malformed_values_are_logged_and_leave_the_key_as_it_was) {
    const std::string path = write_settings(
        "<mail_servers>a.example=smtp.a.example:25:0</mail_servers><update_server>u.example:81</"
        "update_server>",
        0600);
    // Each entry fails one rule: "x.example" has no '=', "=host" has an empty domain, and
    // "x.example=" has an empty host. Port 0 and 70000 are out of range, kind 3 and "x" are
    // refused, and limit 0 is refused. The last entry shows that one bad row rejects the whole
    // value, including its valid first row.
    const char* bad_tables[] = {"x.example",         "=host",
                                "x.example=",        "x.example=h:0",
                                "x.example=h:70000", "x.example=h:25:3",
                                "x.example=h:25:x",  "ok.example=h;x.example=h:25:1:0"};
    for (const char* table : bad_tables) {
        ::setenv("ZANDREL_MAIL_SERVERS", table, 1);
        EXPECT_EQ(rows_text(util_settings::read(path)), "a.example=smtp.a.example:25:0;") << table;
    }
    EXPECT_TRUE(logged("is not domain=host[:port[:kind[:limit]]]; table unchanged"));

    // Port 0, a non-numeric port and an empty port each discard the whole value, host included, so
    // u.example:81 from the file stays.
    for (const char* server : {"u2.example:0", "u2.example:http", "u2.example:"}) {
        ::setenv("ZANDREL_UPDATE_SERVER", server, 1);
        const util_settings s = util_settings::read(path);
        EXPECT_EQ(s.update_host() + ":" + std::to_string(s.update_port()), "u.example:81") << server;
    }
    EXPECT_TRUE(logged("of ZANDREL_UPDATE_SERVER is not host[:port]; ignored"));

    // An empty variable is a deliberate override: no mail servers at all.
    ::setenv("ZANDREL_MAIL_SERVERS", "", 1);
    // An empty variable differs from an unset one: it yields an empty table instead of the file's
    // table or the defaults.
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
    // The child reads through get(), then sets an override and calls get() again. It exits with 0
    // only if both calls return the same object and the later variable is not applied, meaning
    // get() reads once and caches. The stderr line helps diagnose a failure, and the empty matcher
    // accepts any output.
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
