// The proxy settings file: load and save round trips, missing, partial, empty, duplicated and unknown
// elements, files that cannot be read or written, and the log lines of each failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/xml/xml_zandrel.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using ovkproduct::_st_proxy_service;
using ovkproduct::xml_zandrel;
using zandrel_test::temp_dir;
using zandrel_test::test_file;

const char* const k_fields[] = {"mode",       "local_protocol",  "local_ipaddr",
                                "local_port", "remote_protocol", "remote_ipaddr",
                                "remote_port"};

// Values that differ from every default, so a field that a load does not touch is seen.
_st_proxy_service sentinel() {
    _st_proxy_service s;
    s.mode = 77;
    s.local_protocol = 5;
    s.local_ipaddr = "sentinel-local";
    s.local_port = 4321;
    s.remote_protocol = 6;
    s.remote_ipaddr = "sentinel-remote";
    s.remote_port = 8765;
    return s;
}

void expect_equal(const _st_proxy_service& a, const _st_proxy_service& b) {
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.local_protocol, b.local_protocol);
    EXPECT_EQ(a.local_ipaddr, b.local_ipaddr);
    EXPECT_EQ(a.local_port, b.local_port);
    EXPECT_EQ(a.remote_protocol, b.remote_protocol);
    EXPECT_EQ(a.remote_ipaddr, b.remote_ipaddr);
    EXPECT_EQ(a.remote_port, b.remote_port);
}

// The start-up directory with its own "zandrel.xml", and the log lines queued while a test runs.
class ConfFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // Nothing of the log may reach the user's own state directory.
        ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
        ovkcppbase::ovkenv::set_string("app.path", dir.path() + "/");
        ovkcppbase::g_dbglog_enabled = 1;
        logged_before = ovkcppbase::ovkdbglog::current()->lines().size();
    }
    void TearDown() override { ovkcppbase::g_dbglog_enabled = 0; }

    std::string path() const { return dir.file("zandrel.xml"); }
    void write(const std::string& text) { ASSERT_TRUE(test_file::write(path(), text)); }
    std::string read() const { return test_file::read(path()); }

    // The lines this test logged, without their time, thread and source prefix: "<function>: <message>".
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        const auto lines = ovkcppbase::ovkdbglog::current()->lines();
        for (std::size_t i = logged_before; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            const auto open = l.find(" [");
            const auto close = l.find("] ", open);
            if (open == std::string::npos || close == std::string::npos) continue;
            // "[file:function:line]": the function is what lies between the first and the last colon.
            const std::string where = l.substr(open + 2, close - open - 2);
            const auto first = where.find(':');
            const auto last = where.rfind(':');
            out.push_back(where.substr(first + 1, last - first - 1) + ": " + l.substr(close + 2));
        }
        return out;
    }
    bool logged_line(const std::string& line) const {
        const auto lines = logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The texts of every element called name below /zandrel/proxy_service, in file order.
    std::vector<std::string> texts(const std::string& name) const {
        pugi::xml_document doc;
        std::vector<std::string> out;
        if (!doc.load_file(path().c_str())) return out;
        for (pugi::xml_node n : doc.child("zandrel").child("proxy_service").children(name.c_str())) {
            out.push_back(n.text().get());
        }
        return out;
    }

    temp_dir dir{"zandrel-conf"};
    std::size_t logged_before = 0;
};

TEST_F(ConfFile, MissingFileLoadsDefaultsAndSaveCreatesAllSevenInTableOrder) {
    _st_proxy_service conf;
    ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
    expect_equal(conf, _st_proxy_service{});
    EXPECT_FALSE(std::filesystem::exists(path())) << "a load never writes";

    ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}), 0);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str())) << read();
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (pugi::xml_node n : doc.child("zandrel").child("proxy_service").children()) {
        names.emplace_back(n.name());
        values.emplace_back(n.text().get());
    }
    EXPECT_EQ(names, std::vector<std::string>(std::begin(k_fields), std::end(k_fields)));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "0", "127.0.0.1", "39191", "0", "127.0.0.1", "80"}));
    // Saved by rename of a finished temporary file: nothing else is left in the directory.
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"zandrel.xml"});
}

TEST_F(ConfFile, SavedValuesLoadBackUnchanged) {
    struct row {
        std::int32_t mode;
        std::uint16_t port;
        const char* address;
    };
    const row rows[] = {{1, 1, "127.0.0.1"},
                        {2, 80, "10.1.2.3"},
                        {1, 39191, "0.0.0.0"},
                        {2, 65535, "255.255.255.255"},
                        {2, 8080, "a<b>&\"c'"}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + " " + std::to_string(r.port) + " " + r.address);
        _st_proxy_service out;
        out.mode = r.mode;
        out.local_protocol = 0;
        out.local_ipaddr = r.address;
        out.local_port = r.port;
        out.remote_protocol = 0;
        out.remote_ipaddr = std::string(r.address) + "x";
        out.remote_port = static_cast<std::uint16_t>(65536 - r.port);
        ASSERT_EQ(xml_zandrel::save_conf(out), 0);
        _st_proxy_service in = sentinel();
        ASSERT_EQ(xml_zandrel::load_conf(in), 0);
        expect_equal(in, out);
        // Rewriting an existing file keeps exactly one element per field.
        for (const char* f : k_fields) EXPECT_EQ(texts(f).size(), 1u) << f;
    }
}

TEST_F(ConfFile, PartialFileReadsWhatIsThereAndSaveAddsTheRest) {
    write(
        "<?xml version=\"1.0\"?>\n<zandrel><proxy_service><remote_ipaddr>192.168.1.9</remote_ipaddr>"
        "<local_port>8888</local_port></proxy_service></zandrel>\n");
    _st_proxy_service conf = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
    _st_proxy_service expected = sentinel();
    expected.remote_ipaddr = "192.168.1.9";
    expected.local_port = 8888;
    expect_equal(conf, expected);

    _st_proxy_service saved;
    saved.local_port = 9999;
    ASSERT_EQ(xml_zandrel::save_conf(saved), 0);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str())) << read();
    std::vector<std::string> names;
    for (pugi::xml_node n : doc.child("zandrel").child("proxy_service").children())
        names.emplace_back(n.name());
    // The present elements keep their places; the missing ones follow them.
    ASSERT_EQ(names.size(), 7u) << read();
    EXPECT_EQ(names[0], "remote_ipaddr");
    EXPECT_EQ(names[1], "local_port");
    EXPECT_EQ(texts("remote_ipaddr"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(texts("local_port"), std::vector<std::string>{"9999"});
    _st_proxy_service back = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(back), 0);
    expect_equal(back, saved);
}

TEST_F(ConfFile, EmptyElementFailsTheLoadAfterTheFieldsBeforeIt) {
    struct row {
        const char* body;
        bool mode_read;  // whether the fields up to local_ipaddr were read before the failure
    };
    const row rows[] = {
        {"<mode/><local_ipaddr>10.0.0.1</local_ipaddr><remote_port>81</remote_port>", false},
        {"<mode>2</mode><local_protocol>0</local_protocol><local_ipaddr>10.0.0.1</local_ipaddr>"
         "<local_port></local_port><remote_port>81</remote_port>",
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body);
        write(std::string("<zandrel><proxy_service>") + r.body + "</proxy_service></zandrel>");
        _st_proxy_service conf = sentinel();
        EXPECT_EQ(xml_zandrel::load_conf(conf), -1);
        _st_proxy_service expected = sentinel();
        if (r.mode_read) {
            expected.mode = 2;
            expected.local_protocol = 0;
            expected.local_ipaddr = "10.0.0.1";
        }
        // remote_port comes after the empty element and keeps the caller's value.
        expect_equal(conf, expected);
        EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::load_conf: xmlobj.node.get_value failed"));
    }
    // A save replaces the empty text, and the file loads again.
    ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}), 0);
    _st_proxy_service conf = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
    expect_equal(conf, _st_proxy_service{});
}

TEST_F(ConfFile, FirstOfTwoSameNamedElementsIsReadAndWritten) {
    write(
        "<zandrel><proxy_service><local_port>1111</local_port><local_port>2222</local_port>"
        "</proxy_service></zandrel>");
    _st_proxy_service conf = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
    EXPECT_EQ(conf.local_port, 1111);

    conf.local_port = 3333;
    ASSERT_EQ(xml_zandrel::save_conf(conf), 0);
    EXPECT_EQ(texts("local_port"), (std::vector<std::string>{"3333", "2222"}));
}

TEST_F(ConfFile, UnknownElementsAttributesAndCommentsSurviveASave) {
    write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- kept by the user -->\n"
        "<zandrel build=\"7\">\n"
        "\t<window x=\"10\" y=\"20\">left</window>\n"
        "\t<proxy_service note=\"mine\">\n"
        "\t\t<extra flag=\"on\">e</extra>\n"
        "\t\t<mode unit=\"level\">1</mode>\n"
        "\t</proxy_service>\n"
        "\t<after>z</after>\n"
        "</zandrel>\n");
    _st_proxy_service conf;
    conf.mode = 2;
    ASSERT_EQ(xml_zandrel::save_conf(conf), 0);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str(), pugi::parse_full)) << read();
    EXPECT_NE(read().find("<!-- kept by the user -->"), std::string::npos) << read();
    const pugi::xml_node root = doc.child("zandrel");
    EXPECT_STREQ(root.attribute("build").value(), "7");
    EXPECT_STREQ(root.child("window").attribute("x").value(), "10");
    EXPECT_STREQ(root.child("window").attribute("y").value(), "20");
    EXPECT_STREQ(root.child("window").text().get(), "left");
    EXPECT_STREQ(root.child("after").text().get(), "z");
    const pugi::xml_node ps = root.child("proxy_service");
    EXPECT_STREQ(ps.attribute("note").value(), "mine");
    EXPECT_STREQ(ps.child("extra").attribute("flag").value(), "on");
    EXPECT_STREQ(ps.child("extra").text().get(), "e");
    EXPECT_STREQ(ps.child("mode").attribute("unit").value(), "level");
    EXPECT_STREQ(ps.child("mode").text().get(), "2");
    // Order of the root's children: window, proxy_service, after.
    std::vector<std::string> order;
    for (pugi::xml_node n : root.children()) order.emplace_back(n.name());
    EXPECT_EQ(order, (std::vector<std::string>{"window", "proxy_service", "after"}));
}

// A damaged file fails the load (the caller keeps its values); a save keeps it whole beside it as
// "zandrel.xml.damaged", names both in the log, and writes a complete new file.
TEST_F(ConfFile, DamagedFileFailsTheLoadAndASaveKeepsItAsideAndWritesANewOne) {
    const struct {
        const char* what;
        const char* text;
        const char* load_line;
    } cases[] = {
        {"not well-formed", "<zandrel><proxy_service><mode>2</mode>", "xmlobj.load failed"},
        {"garbage", "\x01\x02 not xml at all \xff", "xmlobj.load failed"},
        {"another root", "<settings><mode>2</mode></settings>", "xmlobj.move failed"},
        {"empty file", "", "xmlobj.load failed"},
    };
    const std::string kept = path() + ".damaged";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        _st_proxy_service conf = sentinel();
        EXPECT_EQ(xml_zandrel::load_conf(conf), -1);
        expect_equal(conf, sentinel());
        EXPECT_TRUE(logged_line(std::string("ovkproduct::xml_zandrel::load_conf: ") + c.load_line))
            << ::testing::PrintToString(logged());
        EXPECT_EQ(read(), c.text) << "a load never writes";

        _st_proxy_service saved;
        saved.mode = 2;
        saved.local_port = 8123;
        std::string reason;
        ASSERT_EQ(xml_zandrel::save_conf(saved, reason), 0) << reason;
        EXPECT_EQ(test_file::read(kept), c.text);
        EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::_keep_damaged: '" + path() +
                                "' cannot be parsed; kept as '" + kept + "', a new one is written"))
            << ::testing::PrintToString(logged());
        _st_proxy_service back = sentinel();
        ASSERT_EQ(xml_zandrel::load_conf(back), 0) << read();
        expect_equal(back, saved);
        for (const char* f : k_fields) EXPECT_EQ(texts(f).size(), 1u) << f;
    }
}

// A file that is there but cannot be read is no damaged file: both fail, the save with the reason, and
// nothing is moved or written.
TEST_F(ConfFile, UnreadableFileFailsBothWithTheReasonAndIsLeftAlone) {
    ASSERT_TRUE(std::filesystem::create_directory(path()));
    _st_proxy_service conf = sentinel();
    EXPECT_EQ(xml_zandrel::load_conf(conf), -1);
    expect_equal(conf, sentinel());
    std::string reason;
    EXPECT_EQ(xml_zandrel::save_conf(_st_proxy_service{}, reason), -1);
    EXPECT_EQ(reason, "cannot read '" + path() + "': Is a directory");
    EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::save_conf: xmlobj.load failed"));
    EXPECT_TRUE(std::filesystem::is_directory(path()));
    EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));
}

// Numbers outside their field's range, or no numbers at all, give that field its default; the log names
// the field and the text read. Numbers in range, blanks around them allowed, are taken.
TEST_F(ConfFile, ValuesOutOfRangeTakeTheFieldsDefault) {
    const struct {
        const char* field;
        const char* text;
        long read;  // the field's value after the load
        bool logged;
    } cases[] = {
        {"local_port", "70000", 39191, true},
        {"local_port", "-1", 39191, true},
        {"local_port", "abc", 39191, true},
        {"local_port", "0", 39191, true},
        {"local_port", "80x", 39191, true},
        {"local_port", "65535", 65535, false},
        {"local_port", " 8080\n", 8080, false},
        {"remote_port", "65536", 80, true},
        {"remote_port", "1", 1, false},
        {"mode", "3", 1, true},
        {"mode", "0", 1, true},
        {"mode", "-1", 1, true},
        {"mode", "2", 2, false},
        {"local_protocol", "5", 0, true},
        {"local_protocol", "-1", 0, true},
        {"remote_protocol", "1", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.text);
        write(std::string("<zandrel><proxy_service><") + c.field + ">" + c.text + "</" + c.field +
              "></proxy_service></zandrel>");
        logged_before = ovkcppbase::ovkdbglog::current()->lines().size();
        _st_proxy_service conf = sentinel();
        ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
        const std::string field = c.field;
        const long value = field == "local_port"       ? conf.local_port
                           : field == "remote_port"    ? conf.remote_port
                           : field == "mode"           ? conf.mode
                           : field == "local_protocol" ? conf.local_protocol
                                                       : conf.remote_protocol;
        EXPECT_EQ(value, c.read);
        const auto lines = logged();
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("ovkproduct::xml_zandrel::_read_number") &&
                   l.find(field + " '" + c.text + "'") != std::string::npos &&
                   l.find("default " + std::to_string(c.read)) != std::string::npos;
        });
        EXPECT_EQ(named, c.logged) << ::testing::PrintToString(lines);
    }
}

TEST_F(ConfFile, SaveIntoAMissingDirectoryFails) {
    ovkcppbase::ovkenv::set_string("app.path", dir.file("absent") + "/");
    std::string reason;
    EXPECT_EQ(xml_zandrel::save_conf(_st_proxy_service{}, reason), -1);
    EXPECT_TRUE(reason.starts_with("cannot create '" + dir.file("absent") + "/zandrel.xml.tmp")) << reason;
    EXPECT_TRUE(reason.ends_with("': No such file or directory")) << reason;
    EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::save_conf: xmlobj.saveto failed"))
        << ::testing::PrintToString(logged());
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
    // Reading from there is a missing file, not a failure.
    _st_proxy_service conf;
    EXPECT_EQ(xml_zandrel::load_conf(conf), 0);
}

}  // namespace
