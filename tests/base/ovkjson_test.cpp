// JSON document wrapper: parsing, path walks (including the ones that must fail as a whole) and typed
// reads of members.
#include "ovkjson/ovkjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovkutil_test_support.h"

using ovkcppbase::ovkjson;

// glibc's newlocale never frees its copy of LOCPATH, which the decimal-comma locale of the tests is loaded
// through. Weak, so a suppression list defined elsewhere in this test program takes precedence.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

namespace {

const std::string k_doc =
    R"({"a":{"b":5,"c":true,"d":"","e":null,"f":[1,2],"g":{"h":"x"},"r":2.5,"n":-7,"big":4294967296,"s":"text"},)"
    R"("arr":[{"k":"v0"},{"k":"v1"}],"list":["x",{"y":1}],"nums":[1,2.5,"z"],"str":"root"})";

const std::string k_move = "ovkcppbase::ovkjson::move";
const std::string k_walk = "ovkcppbase::ovkjson::_move";
const std::string k_get = "ovkcppbase::ovkjson::_node::get_value";

using Json = ovktest::LogCapture;

// Where a successful walk ended, seen through one member read there.
struct walk_case {
    const char* path;
    const char* member;
    const char* value;
};

TEST_F(Json, WalksStopAtTheLastMemberFound) {
    const walk_case cases[] = {
        {"a", "b", "5"},
        {"/a", "b", "5"},
        {"a/g", "h", "x"},
        {"a/zzz", "b", "5"},       // an unknown component ends the walk where it stands
        {"zzz/a", "str", "root"},  // an unknown first component leaves the root
        {"", "str", "root"},
        {"/", "str", "root"},
        // An array is read through its first element.
        {"arr", "k", "v0"},
        // Array elements are entered by their text form.
        {"nums/2.5", "str", nullptr},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.path);
        ovkjson json;
        ASSERT_EQ(json.setdoc(k_doc), 0);
        clear_queue();
        EXPECT_EQ(json.move(c.path), 0);
        EXPECT_TRUE(queued().empty());
        if (c.value == nullptr) continue;
        std::string value;
        EXPECT_EQ(json.node.get_value(c.member, value, true), 0);
        EXPECT_EQ(value, c.value);
    }
}

struct failed_walk_case {
    std::string doc;
    std::string path;
    std::vector<std::pair<std::string, std::string>> lines;  // function, message
};

TEST_F(Json, AWalkThatBreaksAtAnyLevelFailsTheMove) {
    const std::string root_string = "\"just text\"";
    const failed_walk_case cases[] = {
        {root_string,
         "a",
         {{k_walk, "invalid type '4' in path '/' with '" + root_string + "'"},
          {k_move, "this->_move 'a' failed"}}},
        // Below the first level: the walk must not report the member it could not reach as found.
        {k_doc,
         "a/b/c",
         {{k_walk, "invalid type '1' in path '/a/b' with '" + k_doc + "'"},
          {k_walk, "this->_move failed"},
          {k_walk, "this->_move failed"},
          {k_move, "this->_move 'a/b/c' failed"}}},
        {k_doc,
         "/a/s/x",
         {{k_walk, "invalid type '4' in path '/a/s' with '" + k_doc + "'"},
          {k_walk, "this->_move failed"},
          {k_walk, "this->_move failed"},
          {k_move, "this->_move '/a/s/x' failed"}}},
        // An element without a text form breaks the search through an array.
        {k_doc,
         "list/q",
         {{k_walk, "Json::LogicError 'Type is not convertible to string' with '" + k_doc + "'"},
          {k_walk, "this->_move failed"},
          {k_move, "this->_move 'list/q' failed"}}},
    };
    for (const failed_walk_case& c : cases) {
        SCOPED_TRACE(c.path);
        ovkjson json;
        ASSERT_EQ(json.setdoc(c.doc), 0);
        clear_queue();
        EXPECT_EQ(json.move(c.path), -1);
        const auto lines = queued();
        EXPECT_EQ(lines.size(), c.lines.size());
        for (const auto& [function, message] : c.lines)
            EXPECT_TRUE(has_line(lines, function, message)) << message;
    }
}

struct read_case {
    const char* name;
    bool required;
    int rc;
    std::string value_or_message;
};

TEST_F(Json, TextReadsByMemberType) {
    const std::string with = "' with '" + k_doc + "'";
    const read_case cases[] = {
        {"b", true, 0, "5"},
        {"n", true, 0, "-7"},
        {"r", true, 0, "2.5"},
        {"c", true, 0, "true"},
        {"s", true, 0, "text"},
        {"big", true, 0, "4294967296"},
        {"d", false, 0, ""},
        {"d", true, -1, "empty value for element 'd" + with},
        {"e", true, -1, "empty value for element 'e" + with},
        {"zz", true, -1, "empty value for element 'zz" + with},
        {"e", false, -1, "unsupport type '0' in path '/a' and name 'e" + with},
        {"f", false, -1, "unsupport type '6' in path '/a' and name 'f" + with},
        {"g", true, -1, "unsupport type '7' in path '/a' and name 'g" + with},
    };
    ovkjson json;
    ASSERT_EQ(json.setdoc(k_doc), 0);
    ASSERT_EQ(json.move("a"), 0);
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_queue();
        std::string value = "unchanged";
        EXPECT_EQ(json.node.get_value(c.name, value, c.required), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value_or_message);
        } else {
            EXPECT_EQ(value, "unchanged");
            EXPECT_TRUE(logged_once(k_get, c.value_or_message));
        }
    }
}

TEST_F(Json, MembersOfAScalarAreALogicError) {
    ovkjson json;
    ASSERT_EQ(json.setdoc(k_doc), 0);
    ASSERT_EQ(json.move("a/g/h"), 0);  // a string: nothing below it
    clear_queue();
    std::string value;
    EXPECT_EQ(json.node.get_value("any", value, false), -1);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Json::LogicError '"), std::string::npos);
    EXPECT_NE(lines[0].find("' for name 'any' with '" + k_doc + "'"), std::string::npos);
}

TEST_F(Json, NumericReads) {
    ovkjson json;
    ASSERT_EQ(json.setdoc(k_doc), 0);
    ASSERT_EQ(json.move("a"), 0);
    std::uint32_t u = 1;
    std::int32_t i = 1;
    double d = 1;
    EXPECT_EQ(json.node.get_value("b", u), 0);
    EXPECT_EQ(u, 5u);
    EXPECT_EQ(json.node.get_value("n", i), 0);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(json.node.get_value("r", d), 0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(json.node.get_value("big", u), 0);
    EXPECT_EQ(u, 0u);  // strtoul's value cut to 32 bits
    EXPECT_EQ(json.node.get_value("c", i), 0);
    EXPECT_EQ(i, 0);  // "true" is no number

    clear_queue();
    u = 77;
    EXPECT_EQ(json.node.get_value("d", u), -1);
    EXPECT_EQ(u, 77u);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_line(lines, k_get, "this->get_value failed"));
}

TEST_F(Json, RealsConvertTheSameUnderADecimalCommaLocale) {
    ovkjson json;
    ASSERT_EQ(json.setdoc(R"({"r":0.25,"e":-1.5e3})"), 0);
    ovktest::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    double d = 0;
    EXPECT_EQ(json.node.get_value("r", d), 0);
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(json.node.get_value("e", d), 0);
    EXPECT_EQ(d, -1500.0);
}

TEST_F(Json, FailedParsesKeepTheCurrentValue) {
    ovkjson json;
    ASSERT_EQ(json.setdoc(k_doc), 0);
    ASSERT_EQ(json.move("a"), 0);
    clear_queue();
    EXPECT_EQ(json.setdoc("not json"), -1);
    EXPECT_TRUE(logged_once("ovkcppbase::ovkjson::setdoc", "reader->parse 'not json' failed"));

    // Nesting beyond the reader's limit is refused, not thrown.
    clear_queue();
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(json.setdoc(deep), -1);
    EXPECT_TRUE(logged_once("ovkcppbase::ovkjson::setdoc", "reader->parse '" + deep + "' failed"));

    std::string value;
    EXPECT_EQ(json.node.get_value("b", value, true), 0);
    EXPECT_EQ(value, "5");
}

}  // namespace
