// Date and time helpers: seconds since 1970 as local calendar text in several time zones.
#include "ovkdatetime/ovkdatetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using ovkcppbase::ovkdatetime;

namespace {

// Sets TZ for one test and puts the earlier zone back afterwards.
class OvkdatetimeZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) before = tz;
    }
    void TearDown() override {
        if (before) {
            ::setenv("TZ", before->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void use_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    std::optional<std::string> before;
};

}  // namespace

TEST_F(OvkdatetimeZone, ToStringGivesLocalCalendarText) {
    struct Case {
        const char* tz;  // POSIX zone texts need no zone database
        std::uint32_t t;
        const char* text;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00"},           {"CST-8", 0, "1970-01-01 08:00:00"},
        {"EST5", 0, "1969-12-31 19:00:00"},           {"UTC0", 59, "1970-01-01 00:00:59"},
        {"UTC0", 951782400, "2000-02-29 00:00:00"},   {"CST-8", 1700000000, "2023-11-15 06:13:20"},
        {"UTC0", 2147483648u, "2038-01-19 03:14:08"}, {"UTC0", 4294967295u, "2106-02-07 06:28:15"},
    };
    for (const Case& c : cases) {
        use_zone(c.tz);
        std::string out = "earlier";
        ASSERT_EQ(ovkdatetime::to_string(c.t, out), 0) << c.tz << " " << c.t;
        EXPECT_EQ(out, c.text) << c.tz << " " << c.t;
    }
}
