// The version check's decision: the answer body against the running version gives the link's text and
// target.
#include "version_answer.h"

#include <gtest/gtest.h>

#include <ostream>

#include "gui_test_support.h"

namespace {

using app_test::k_version_failed;
using app_test::k_version_latest;

const QString k_running = QStringLiteral("1.0.0.10");

struct answer_case {
    const char* body;
    // Expected link text; the notice when newer names the published version.
    QString text;
    // Expected target; empty when the link opens nothing.
    const char* url;
};

void PrintTo(const answer_case& c, std::ostream* os) {
    *os << '"' << c.body << '"';
}

class version_answer_decide : public testing::TestWithParam<answer_case> {};

TEST_P(version_answer_decide, gives_the_link_text_and_target) {
    const answer_case& c = GetParam();
    const version_answer::link link = version_answer::decide(QByteArray(c.body), k_running);
    EXPECT_EQ(link.text, c.text) << c.body;
    EXPECT_EQ(link.url, QUrl(QString::fromUtf8(c.url))) << c.body;
}

const QString k_newer_11 = QStringLiteral("发现新版本 v1.0.0.11，请先下载更新！");

INSTANTIATE_TEST_SUITE_P(
    answers, version_answer_decide,
    testing::Values(
        // Equal, older and newer, compared as numbers: 1.0.0.9 is older than 1.0.0.10 although it sorts
        // after it as text.
        answer_case{"1.0.0.10,http://dl.example/zandrel.tar.gz", k_version_latest, ""},
        answer_case{"1.0.0.9,http://dl.example/zandrel.tar.gz", k_version_latest, ""},
        answer_case{"0.9.99.99,http://dl.example/zandrel.tar.gz", k_version_latest, ""},
        answer_case{"1.0.0.11,http://dl.example/zandrel.tar.gz", k_newer_11,
                    "http://dl.example/zandrel.tar.gz"},
        answer_case{"2.0.0.0,https://dl.example/a?b=1", QStringLiteral("发现新版本 v2.0.0.0，请先下载更新！"),
                    "https://dl.example/a?b=1"},
        // Fields are trimmed; a server's trailing line end is normal.
        answer_case{" 1.0.0.11 ,\thttp://dl.example/z \r\n", k_newer_11, "http://dl.example/z"},
        answer_case{"1.0.0.11,HTTP://dl.example/z", k_newer_11, "http://dl.example/z"},
        // Leading zeros are numbers too: 01.0.0.10 equals the running version.
        answer_case{"01.0.0.10,http://dl.example/z", k_version_latest, ""},
        // Wrong number of fields.
        answer_case{"", k_version_failed, ""}, answer_case{"1.0.0.11", k_version_failed, ""},
        answer_case{"1.0.0.11,http://dl.example/z,extra", k_version_failed, ""},
        answer_case{"<html>404 Not Found</html>", k_version_failed, ""},
        // Versions that are not four decimal numbers of 32 bits.
        answer_case{"1.0.0,http://dl.example/z", k_version_failed, ""},
        answer_case{"1.0.0.11.1,http://dl.example/z", k_version_failed, ""},
        answer_case{"1.0.0.x,http://dl.example/z", k_version_failed, ""},
        answer_case{"1.0..11,http://dl.example/z", k_version_failed, ""},
        answer_case{"1.0.0.+11,http://dl.example/z", k_version_failed, ""},
        answer_case{"1.0.0.4294967296,http://dl.example/z", k_version_failed, ""},
        answer_case{"v1.0.0.11,http://dl.example/z", k_version_failed, ""},
        // Only http and https addresses with a host are opened; anything else is a failed check, even
        // with a newer version.
        answer_case{"1.0.0.11,file:///etc/passwd", k_version_failed, ""},
        answer_case{"1.0.0.11,javascript:alert(1)", k_version_failed, ""},
        answer_case{"1.0.0.11,ftp://dl.example/z", k_version_failed, ""},
        answer_case{"1.0.0.11,/download/z", k_version_failed, ""},
        answer_case{"1.0.0.11,http://", k_version_failed, ""},
        answer_case{"1.0.0.11,", k_version_failed, ""}));

TEST(version_answer, a_malformed_running_version_fails_every_check) {
    EXPECT_EQ(version_answer::decide("1.0.0.11,http://dl.example/z", QString()).text, k_version_failed);
    EXPECT_EQ(version_answer::decide("1.0.0.11,http://dl.example/z", QStringLiteral("1.0.0")).text,
              k_version_failed);
}

TEST(version_answer, largest_parts_compare_as_numbers) {
    const auto top = version_answer::parse_version(u"4294967295.0.0.1");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ((*top)[0], 4294967295u);
    EXPECT_EQ(
        version_answer::decide("4294967295.0.0.0,http://d.example/z", QStringLiteral("4294967294.9.9.9")).url,
        QUrl(QStringLiteral("http://d.example/z")));
}

}  // namespace
