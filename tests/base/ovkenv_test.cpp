// Environment store: text forms of the setters, readings of the getters, overwrites, locale
// independence and lookups while another thread inserts keys.
#include "ovkenv/ovkenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ovkstring/ovkstring.h"
#include "ovkutil_test_support.h"

using ovkcppbase::ovkenv;

namespace {

// The store is process-wide and never cleared: every test uses keys of its own.
std::string key(const std::string& name) {
    // The key is prefixed with the running test's name. For example, "bool.true" in
    // SettersStoreTheirTextForms becomes "test.SettersStoreTheirTextForms.bool.true".
    return std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
           name;
}

std::string printf_lf(double value) {
    // The buffer fits the longest value used. -1.7976931348623157e308 prints as a sign, 309
    // integer digits, a point and six decimals, which is 317 characters.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%lf", value);
    return buf;
}

}  // namespace

TEST(Ovkenv, SettersStoreTheirTextForms) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> set;
        std::string text;
    } cases[] = {
        {"bool.true", [](const std::string& k) { ovkenv::set_bool(k, true); }, "1"},
        {"bool.false", [](const std::string& k) { ovkenv::set_bool(k, false); }, "0"},
        {"uint.zero", [](const std::string& k) { ovkenv::set_uint(k, 0); }, "0"},
        {"uint.max", [](const std::string& k) { ovkenv::set_uint(k, UINT32_MAX); }, "4294967295"},
        {"int.negative", [](const std::string& k) { ovkenv::set_int(k, -5); }, "-5"},
        {"int.min", [](const std::string& k) { ovkenv::set_int(k, INT32_MIN); }, "-2147483648"},
        {"uint64.2^40", [](const std::string& k) { ovkenv::set_uint64(k, 1ull << 40); }, "1099511627776"},
        {"uint64.max", [](const std::string& k) { ovkenv::set_uint64(k, UINT64_MAX); },
         "18446744073709551615"},
        {"double.quarter", [](const std::string& k) { ovkenv::set_double(k, 0.25); }, "0.250000"},
        {"double.1.5", [](const std::string& k) { ovkenv::set_double(k, 1.5); }, "1.500000"},
        {"double.rounded", [](const std::string& k) { ovkenv::set_double(k, 2.0000005); }, "2.000001"},
        {"double.negative", [](const std::string& k) { ovkenv::set_double(k, -300.125); }, "-300.125000"},
        {"string", [](const std::string& k) { ovkenv::set_string(k, "127.0.0.1"); }, "127.0.0.1"},
        {"string.empty", [](const std::string& k) { ovkenv::set_string(k, ""); }, ""},
    };
    // Values are stored as decimal text: a bool as "1" or "0", and a double with six decimals
    // rounded, so 2.0000005 becomes "2.000001".
    for (const Case& c : cases) {
        c.set(key(c.name));
        EXPECT_EQ(ovkenv::get_string(key(c.name)), c.text) << c.name;
    }
}

TEST(Ovkenv, DoublesMatchPrintfAtEveryMagnitude) {
    // Huge values are kept whole rather than cut at some buffer size.
    for (double value : {0.0, -0.0, 1e-7, 5e-7, 123456.789, 1e15, 1e300, -1.7976931348623157e308}) {
        ovkenv::set_double(key("d"), value);
        // The stored text must equal printf's "%lf" output, and get_double must read back the
        // value of that text rather than the original double.
        EXPECT_EQ(ovkenv::get_string(key("d")), printf_lf(value)) << value;
        EXPECT_DOUBLE_EQ(ovkenv::get_double(key("d")), std::stod(printf_lf(value))) << value;
    }
}

TEST(Ovkenv, GettersReadStoredTexts) {
    struct Case {
        const char* text;
        bool as_bool;
        std::uint16_t as_ushort;
        std::int32_t as_int;
        std::uint32_t as_uint;
        double as_double;
    } cases[] = {
        {"0", false, 0, 0, 0, 0.0},
        {"false", false, 0, 0, 0, 0.0},
        {"1", true, 1, 1, 1, 1.0},
        {"true", true, 0, 0, 0, 0.0},
        {"yes", true, 0, 0, 0, 0.0},
        {"", true, 0, 0, 0, 0.0},
        {"FALSE", true, 0, 0, 0, 0.0},
        {"00", true, 0, 0, 0, 0.0},
        {"70000", true, 4464, 70000, 70000, 70000.0},
        {"65535", true, 65535, 65535, 65535, 65535.0},
        {"65536", true, 0, 65536, 65536, 65536.0},
        {"-1", true, 65535, -1, 4294967295u, -1.0},
        {"-70000", true, 61072, -70000, 4294897296u, -70000.0},
        {"99999999999", true, 65535, INT32_MAX, 4294967295u, 99999999999.0},
        {"12abc", true, 12, 12, 12, 12.0},
        {" 300", true, 300, 300, 300, 300.0},
        {"40960", true, 40960, 40960, 40960, 40960.0},
        {"2.5e3", true, 2, 2, 2, 2500.0},
        {"0.250000", true, 0, 0, 0, 0.25},
        {"0x1A", true, 0, 0, 0, 26.0},
        {"abc", true, 0, 0, 0, 0.0},
    };
    // get_bool is false only for "0" and "false", so "", "FALSE" and "00" are true. The integer
    // getters read digits after leading blanks and stop at the first other character, so "12abc"
    // and "2.5e3" give 12 and 2. They read no hex, whereas get_double gives 26 for "0x1A".
    for (const Case& c : cases) {
        const std::string k = key(c.text);
        ovkenv::set_string(k, c.text);
        EXPECT_EQ(ovkenv::get_bool(k), c.as_bool) << "'" << c.text << "'";
        // get_ushort wraps modulo 65536, so 70000 gives 70000 − 65536 = 4464 and -70000 gives 2 ×
        // 65536 − 70000 = 61072. get_int clamps 99999999999 to INT32_MAX.
        EXPECT_EQ(ovkenv::get_ushort(k), c.as_ushort) << "'" << c.text << "'";
        EXPECT_EQ(ovkenv::get_int(k), c.as_int) << "'" << c.text << "'";
        EXPECT_EQ(ovkenv::get_uint(k), c.as_uint) << "'" << c.text << "'";
        EXPECT_DOUBLE_EQ(ovkenv::get_double(k), c.as_double) << "'" << c.text << "'";
    }
}

TEST(Ovkenv, AbsentKeysReadNeutralAndAreNotInserted) {
    const std::string k = key("absent");
    EXPECT_EQ(ovkenv::get_string(k), "");
    EXPECT_FALSE(ovkenv::get_bool(k));
    EXPECT_EQ(ovkenv::get_ushort(k), 0);
    EXPECT_EQ(ovkenv::get_int(k), 0);
    EXPECT_EQ(ovkenv::get_uint(k), 0u);
    EXPECT_EQ(ovkenv::get_double(k), 0.0);
    // Absent keys read as an empty string, false or zero, and none of the getters adds the key to
    // the store.
    EXPECT_EQ(ovkenv::snapshot().count(k), 0u);
}

TEST(Ovkenv, SecondSetReplacesTheValue) {
    const std::string k = key("port");
    ovkenv::set_int(k, 39191);
    ovkenv::set_int(k, 8080);
    ovkenv::set_string(key("portx"), "other");
    const auto snapshot = ovkenv::snapshot();
    // A second set replaces the value and leaves one entry. A key that extends the name, "portx",
    // stays separate.
    EXPECT_EQ(snapshot.count(k), 1u);
    EXPECT_EQ(snapshot.at(k), "8080");
    EXPECT_EQ(ovkenv::get_ushort(k), 8080);
    ovkenv::set_uint(k, 1);
    EXPECT_EQ(ovkenv::get_string(k), "1");
    EXPECT_EQ(ovkenv::get_string(key("portx")), "other");
}

TEST(Ovkenv, NumbersIgnoreTheUserLocale) {
    // The comparisons need a locale with a decimal comma; the test is skipped if none is
    // available. Texts are still written and read with a point.
    ovktest::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    ovkenv::set_double(key("d"), 0.25);
    EXPECT_EQ(ovkenv::get_string(key("d")), "0.250000");
    EXPECT_EQ(ovkenv::get_double(key("d")), 0.25);
    ovkenv::set_string(key("s"), "1.5");
    EXPECT_EQ(ovkenv::get_double(key("s")), 1.5);
    ovkenv::set_uint64(key("u"), 1234567);
    EXPECT_EQ(ovkenv::get_string(key("u")), "1234567");
}

TEST(Ovkenv, LookupsStayCorrectWhileKeysAreInserted) {
    // Start-up keys that workers read while the settings page inserts the proxy keys.
    ovkenv::set_uint(key("empty.circle.limit.count"), 40960);
    ovkenv::set_uint(key("empty.circle.sleep.time"), 300);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // The do-while makes every reader check at least once. Any value other than the two fixed
        // ones counts as wrong.
        readers.emplace_back([&] {
            do {
                if (ovkenv::get_uint(key("empty.circle.limit.count")) != 40960) ++wrong;
                if (ovkenv::get_uint(key("empty.circle.sleep.time")) != 300) ++wrong;
            } while (!done.load());
        });
    }
    for (int i = 0; i < 5000; ++i) {
        ovkenv::set_int(key("inserted." + std::to_string(i)), i);
        ovkenv::set_string(key("remote.proxy.ipaddr"), "10.0.0." + std::to_string(i % 256));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ovkenv::get_int(key("inserted.4999")), 4999);
    // The last write uses i = 4999, and 4999 % 256 = 4999 − 19 × 256 = 135.
    EXPECT_EQ(ovkenv::get_string(key("remote.proxy.ipaddr")), "10.0.0.135");
}
