// Text helpers: formatting limits and locale, splitting at a pattern, hex text and decimal readings.
#include "ovkstring/ovkstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "ovkutil_test_support.h"

using ovkcppbase::ovkstring;

namespace {

constexpr std::string_view k_format = "ovkcppbase::ovkstring::format";
constexpr std::string_view k_extract = "ovkcppbase::ovkstring::extract";
constexpr std::string_view k_to_hex = "ovkcppbase::ovkstring::to_hex";

class Ovkstring : public ovktest::LogCapture {};

}  // namespace

TEST_F(Ovkstring, FormatKeepsTextsUpTo524287Characters) {
    struct Case {
        std::size_t length;
        bool kept;
    } cases[] = {{0, true},     {1, true},     {255, true},    {256, true},     {511, true},     {512, true},
                 {65535, true}, {65536, true}, {524287, true}, {524288, false}, {1048576, false}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        std::string out = "earlier";
        ovkstring::format(out, "%s", text.c_str());
        if (c.kept) {
            EXPECT_EQ(out, text) << c.length;
            EXPECT_TRUE(queued().empty()) << c.length;
            EXPECT_EQ(saved(), "") << c.length;
        } else {
            EXPECT_EQ(out, "") << c.length;
            // The failure line is saved to the file at once, not left in the queue.
            EXPECT_TRUE(queued().empty()) << c.length;
            const std::vector<std::string> lines = split_lines(saved());
            EXPECT_TRUE(has_line(lines, k_format, "ovkcppbase::ovkstring::format failed")) << saved();
        }
    }
}

TEST_F(Ovkstring, FormatPrintsArgumentsAcrossBufferGrowth) {
    std::string out;
    const std::string wide(300, 'w');
    ovkstring::format(out, "%u.%u.%u.%u|%-4s|%05.1f|%s|%%", 1u, 0u, 0u, 12u, "ab", 2.25, wide.c_str());
    EXPECT_EQ(out, "1.0.0.12|ab  |002.2|" + wide + "|%");
    ovkstring::format(out, "%s", "");
    EXPECT_EQ(out, "");
}

TEST_F(Ovkstring, FormatWithoutFormatFailsAndSaves) {
    std::string out = "earlier";
    const char* missing = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ovkstring::format(out, missing);
#pragma GCC diagnostic pop
    EXPECT_EQ(out, "");
    const std::vector<std::string> lines = split_lines(saved());
    EXPECT_TRUE(has_line(lines, k_format, "invalid parameter[format is NULL]")) << saved();
    EXPECT_TRUE(has_line(lines, k_format, "ovkcppbase::ovkstring::format failed")) << saved();
}

TEST_F(Ovkstring, FormatIgnoresTheUserLocale) {
    ovktest::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    std::string out;
    ovkstring::format(out, "%.2f %lf", 0.5, 1.25);
    EXPECT_EQ(out, "0.50 1.250000");
}

TEST_F(Ovkstring, ExtractSplitsAtEveryMatch) {
    struct Case {
        std::string text;
        std::string pattern;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a:b", ":", {"a", "b"}},
        {":b", ":", {"", "b"}},
        {"a:", ":", {"a"}},
        {"ab", ":", {"ab"}},
        {"", ":", {}},
        {"::", ":", {"", ""}},
        {"www.example.com:8080", ":", {"www.example.com", "8080"}},
        {"/zandrel/proxy_service", "/", {"", "zandrel", "proxy_service"}},
        {"a//b", "/", {"a", "", "b"}},
        {"a/", "/", {"a"}},
        {"1.0.0.2,http://h/x,notes", ",", {"1.0.0.2", "http://h/x", "notes"}},
        {"user@example.com", "@", {"user", "example.com"}},
        {"a, b;c", "[,;] ?", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out = {"earlier", "content"};
        ASSERT_EQ(ovkstring::extract(c.text, c.pattern, out), 0) << c.text;
        EXPECT_EQ(out, c.pieces) << "'" << c.text << "' at '" << c.pattern << "'";
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ovkstring, ExtractWithBadPatternKeepsOut) {
    for (const char* pattern : {"(", "a)", "[", "*"}) {
        std::vector<std::string> out = {"earlier"};
        EXPECT_EQ(ovkstring::extract("a(b", pattern, out), -1) << pattern;
        EXPECT_EQ(out, std::vector<std::string>{"earlier"}) << pattern;
        EXPECT_TRUE(logged(k_extract, {"exception"})) << pattern;
        clear_queue();
    }
}

TEST_F(Ovkstring, ToHexWritesLowerCasePairs) {
    const unsigned char two[] = {0, 171};
    std::string out = "earlier";
    ASSERT_EQ(ovkstring::to_hex(two, sizeof(two), out), 0);
    EXPECT_EQ(out, "00ab");
    ASSERT_EQ(ovkstring::to_hex(two, 0, out), 0);
    EXPECT_EQ(out, "");

    unsigned char all[257];
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", i);
        expected += pair;
    }
    ASSERT_EQ(ovkstring::to_hex(all, 256, out), 0);
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ovkstring, ToHexRefusesMissingOrLongInput) {
    unsigned char bytes[257] = {};
    std::string out = "earlier";
    EXPECT_EQ(ovkstring::to_hex(bytes, 257, out), -1);
    EXPECT_EQ(out, "earlier");
    EXPECT_TRUE(logged(k_to_hex, {"invalid parameter[srclen '257' is greater than srcsize '256']"}));
    clear_queue();
    EXPECT_EQ(ovkstring::to_hex(nullptr, 1, out), -1);
    EXPECT_EQ(out, "earlier");
    EXPECT_TRUE(logged(k_to_hex, {"invalid parameter[src is NULL]"}));
}

TEST(OvkstringDecimal, ReadsAsThe32BitRuntimeDoes) {
    struct Case {
        const char* text;
        std::int32_t as_int;
        std::uint32_t as_uint;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"12abc", 12, 12},
        {" 300", 300, 300},
        {"\t\n\v\f\r+7", 7, 7},
        {"- 1", 0, 0},
        {"1 2", 1, 1},
        {"0x10", 0, 0},
        {"-5", -5, 4294967291u},
        {"-1", -1, 4294967295u},
        {"-0", 0, 0},
        {"70000", 70000, 70000},
        {"-70000", -70000, 4294897296u},
        {"2147483647", INT32_MAX, 2147483647u},
        {"2147483648", INT32_MAX, 2147483648u},
        {"-2147483648", INT32_MIN, 2147483648u},
        {"-2147483649", INT32_MIN, 2147483647u},
        {"4294967295", INT32_MAX, 4294967295u},
        {"4294967296", INT32_MAX, 4294967295u},
        {"-4294967296", INT32_MIN, 4294967295u},
        {"99999999999", INT32_MAX, 4294967295u},
        {"000000000000000000000042", 42, 42},
        {"123456789012345678901234567890", INT32_MAX, 4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovkstring::to_int(c.text), c.as_int) << "'" << c.text << "'";
        EXPECT_EQ(ovkstring::to_uint(c.text), c.as_uint) << "'" << c.text << "'";
    }
}

// A long text in a message line keeps its start, never half a UTF-8 character, and says it was cut.
TEST(OvkstringShortened, KeepsWholeCharacters) {
    const struct {
        const char* text;
        std::size_t limit;
        const char* shown;
    } cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef…"},
        {"ab\xC3\xA9t\xC3\xA9", 3, "ab…"},
        {"ab\xC3\xA9t\xC3\xA9", 4, "ab\xC3\xA9…"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 2, "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, ovkstring::shortened(c.text, c.limit)) << c.text;
}
