// The proxy settings file: load and save round trips, missing, partial, empty, duplicated and unknown
// elements, files that cannot be read or written, and the log lines of each failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/xml/xml_zandrel.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "platform/save_temp_file.h"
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

// An element present without text (empty, or blanks only) gives its field the default and the log names it;
// every other field keeps the file's value, and a save writes those back unchanged.
TEST_F(ConfFile, EmptyElementTakesItsDefaultAndEveryOtherFieldKeepsTheFile) {
    _st_proxy_service file;
    file.mode = 2;
    file.local_ipaddr = "10.0.0.1";
    file.local_port = 8123;
    file.remote_ipaddr = "192.168.7.7";
    file.remote_port = 3128;
    const std::string values[] = {"2", "0", "10.0.0.1", "8123", "0", "192.168.7.7", "3128"};
    // Per field, in table order: its default as the log line quotes it, and the record with that default.
    const char* const fallbacks[] = {"1", "0", "'127.0.0.1'", "39191", "0", "'127.0.0.1'", "80"};
    const _st_proxy_service d;
    const std::function<void(_st_proxy_service&)> take_default[] = {
        [&d](_st_proxy_service& c) { c.mode = d.mode; },
        [&d](_st_proxy_service& c) { c.local_protocol = d.local_protocol; },
        [&d](_st_proxy_service& c) { c.local_ipaddr = d.local_ipaddr; },
        [&d](_st_proxy_service& c) { c.local_port = d.local_port; },
        [&d](_st_proxy_service& c) { c.remote_protocol = d.remote_protocol; },
        [&d](_st_proxy_service& c) { c.remote_ipaddr = d.remote_ipaddr; },
        [&d](_st_proxy_service& c) { c.remote_port = d.remote_port; },
    };
    for (std::size_t f = 0; f < std::size(k_fields); ++f) {
        const std::string field = k_fields[f];
        for (const std::string& element : {"<" + field + "/>", "<" + field + "></" + field + ">",
                                           "<" + field + "> \n\t</" + field + ">"}) {
            SCOPED_TRACE(element);
            std::string body;
            for (std::size_t i = 0; i < std::size(k_fields); ++i) {
                const std::string name = k_fields[i];
                body += i == f ? element : "<" + name + ">" + values[i] + "</" + name + ">";
            }
            write("<zandrel><proxy_service>" + body + "</proxy_service></zandrel>");
            logged_before = ovkcppbase::ovkdbglog::current()->lines().size();

            _st_proxy_service conf = sentinel();
            ASSERT_EQ(xml_zandrel::load_conf(conf), 0);
            _st_proxy_service expected = file;
            take_default[f](expected);
            const std::string fallback = fallbacks[f];
            expect_equal(conf, expected);
            EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::" +
                                    std::string(field.ends_with("ipaddr") ? "_read_text" : "_read_number") +
                                    ": " + field + " is empty; its default " + fallback + " is used"))
                << ::testing::PrintToString(logged());

            // What the page then saves keeps the next proxy's settings of the file.
            ASSERT_EQ(xml_zandrel::save_conf(conf), 0);
            _st_proxy_service back = sentinel();
            ASSERT_EQ(xml_zandrel::load_conf(back), 0);
            expect_equal(back, expected);
        }
    }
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
        // Each case is the first damage: the name without a number.
        std::filesystem::remove(kept);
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

// Damage after damage: each file is kept under a name of its own, none is replaced, and the log names each.
TEST_F(ConfFile, EveryDamagedFileIsKeptUnderANameOfItsOwn) {
    const std::string damages[] = {"<zandrel><proxy_service>", "first\n", "", "<other/>", "<zandrel>"};
    const std::string names[] = {".damaged", ".damaged.1", ".damaged.2", ".damaged.3", ".damaged.4"};
    // A kept file the user renamed or removed frees its name; the others stay where they are.
    for (std::size_t i = 0; i < std::size(damages); ++i) {
        SCOPED_TRACE(names[i]);
        write(damages[i]);
        std::string reason;
        ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}, reason), 0) << reason;
        EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::_keep_damaged: '" + path() +
                                "' cannot be parsed; kept as '" + path() + names[i] +
                                "', a new one is written"))
            << ::testing::PrintToString(logged());
    }
    for (std::size_t i = 0; i < std::size(damages); ++i) {
        EXPECT_EQ(test_file::read(path() + names[i]), damages[i]) << names[i];
    }
    _st_proxy_service back = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(back), 0);
    expect_equal(back, _st_proxy_service{});
}

// Runs load_conf on another thread and waits at most a few seconds: a load that blocks on what it opened is
// a failure here, not a hung test. A FIFO reader left waiting is released by opening its writing end.
int load_within_seconds(_st_proxy_service& conf, const std::string& path) {
    auto load = std::async(std::launch::async, [&conf] { return xml_zandrel::load_conf(conf); });
    if (load.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return load.get();
    ADD_FAILURE() << "load_conf blocked on " << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    load.wait();
    return -2;
}

// The names in a directory, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Anything but a regular file, also behind a link, is unreadable: the load neither blocks nor reads it (the
// caller keeps its values), and a save leaves it as it is with the reason.
TEST_F(ConfFile, AnythingButARegularFileIsUnreadableAndNeverSavedOver) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string named;  // the file the reason names: the one the link leads to
        const char* cause;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, path(),
         "not a regular file"},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, path(),
         "Is a directory"},
        {"link to a character device",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/null", p); }, "/dev/null",
         "not a regular file"},
        {"link to a FIFO",
         [this](const std::string& p) {
             ASSERT_EQ(::mkfifo(dir.file("elsewhere.fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink("elsewhere.fifo", p);
         },
         dir.file("elsewhere.fifo"), "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        c.make(path());
        const std::string read_path = c.named;
        const auto before = entries_of(dir.path());
        const auto type = std::filesystem::status(path()).type();

        _st_proxy_service conf = sentinel();
        EXPECT_EQ(load_within_seconds(conf, path()), -1);
        expect_equal(conf, sentinel());
        const std::string cause = "cannot read '" + read_path + "': " + c.cause;
        EXPECT_TRUE(logged_line("ovkproduct::xml_zandrel::load_conf: " + cause +
                                "; the built-in values stand and nothing is saved over it"))
            << ::testing::PrintToString(logged());

        std::string reason;
        EXPECT_EQ(xml_zandrel::save_conf(_st_proxy_service{}, reason), -1);
        EXPECT_EQ(reason, cause);
        EXPECT_TRUE(
            logged_line("ovkproduct::xml_zandrel::save_conf: " + cause + "; nothing is saved over it"))
            << ::testing::PrintToString(logged());
        EXPECT_EQ(entries_of(dir.path()), before);
        EXPECT_EQ(std::filesystem::status(path()).type(), type);
    }
}

// Save writes through a link (or a chain of them) to the file it names, in that file's folder; the link
// stays. A link that leads nowhere yet gets its file, and a damaged linked file is kept aside in its own
// folder.
TEST_F(ConfFile, SaveThroughALinkWritesTheLinkedFileInItsFolder) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // link name in dir -> what it holds
        const char* target;                                      // the file, below dir
        const char* before;                                      // its text; null: absent
        std::vector<std::string> after;                          // what the target's folder then holds
    } cases[] = {
        {"relative", {{"zandrel.xml", "real/conf.xml"}}, "real/conf.xml", "<zandrel/>", {"conf.xml"}},
        {"absolute", {{"zandrel.xml", "@real/conf.xml"}}, "real/conf.xml", "<zandrel/>", {"conf.xml"}},
        {"chain",
         {{"zandrel.xml", "hop.xml"}, {"hop.xml", "real/conf.xml"}},
         "real/conf.xml",
         "<zandrel/>",
         {"conf.xml"}},
        {"to nothing yet", {{"zandrel.xml", "real/conf.xml"}}, "real/conf.xml", nullptr, {"conf.xml"}},
        {"to a damaged file",
         {{"zandrel.xml", "real/conf.xml"}},
         "real/conf.xml",
         "<zandrel>",
         {"conf.xml", "conf.xml.damaged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.file("real"));
        for (const auto& [name, to] : c.links) {
            const std::string target = to.front() == '@' ? dir.file(to.substr(1)) : to;
            std::filesystem::create_symlink(target, dir.file(name));
        }
        if (c.before != nullptr) {
            ASSERT_TRUE(test_file::write(dir.file(c.target), c.before));
        }
        const std::string first_link = std::filesystem::read_symlink(path());

        _st_proxy_service saved;
        saved.mode = 2;
        saved.remote_port = 3128;
        std::string reason;
        ASSERT_EQ(xml_zandrel::save_conf(saved, reason), 0) << reason;
        EXPECT_TRUE(std::filesystem::is_symlink(path()));
        EXPECT_EQ(std::filesystem::read_symlink(path()), first_link);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(c.target))));
        EXPECT_EQ(entries_of(dir.file("real")), c.after);
        if (c.after.size() > 1) {
            EXPECT_EQ(test_file::read(dir.file(c.target) + ".damaged"), c.before);
        }
        _st_proxy_service back = sentinel();
        ASSERT_EQ(xml_zandrel::load_conf(back), 0);
        expect_equal(back, saved);
    }
}

// A process that holds a flock on a file until it is killed: another copy of the program, mid-save. Its
// process number means nothing here (it may run in another PID namespace).
class lock_holding_child {
  public:
    explicit lock_holding_child(const std::string& file) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls in the child of a process that may run other threads.
            const int fd = ::open(file.c_str(), O_RDWR);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            static_cast<void>(::write(ready[1], &held, 1));
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 'n';
        m_holding = m_pid > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }
    ~lock_holding_child() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    lock_holding_child(const lock_holding_child&) = delete;
    lock_holding_child& operator=(const lock_holding_child&) = delete;
    bool holding() const { return m_holding; }

  private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

// The process number of a child that has ended: no process here has it now.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A save removes a temporary file of a save only when no save holds it (a killed save's, whatever its
// process number), and only names in exactly the form saves give them: another copy's file being written
// stays even when its process number is of no process here, as do names that merely look alike.
TEST_F(ConfFile, ASaveRemovesOnlyTemporaryFilesNoSaveHolds) {
    ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}), 0);
    const std::string gone = std::to_string(ended_process());
    const std::string own = std::to_string(::getpid());
    enum class holder { none, other_process, other_description };
    const struct {
        std::string name;
        holder held;
        bool removed;
    } cases[] = {
        {"zandrel.xml.tmp" + gone + ".0", holder::none, true},
        {"zandrel.xml.tmp" + own + ".4000000000", holder::none, true},
        {"zandrel.xml.tmp1.0", holder::none, true},
        {"zandrel.xml.tmp" + gone + ".1", holder::other_process, false},
        {"zandrel.xml.tmp" + own + ".4000000001", holder::other_description, false},
        {"zandrel.xml.tmp0" + gone + ".2", holder::none, false},
        {"zandrel.xml.tmp" + gone + ".02", holder::none, false},
        {"zandrel.xml.tmp0.2", holder::none, false},
        {"zandrel.xml.tmp-" + gone + ".2", holder::none, false},
        {"zandrel.xml.tmp+" + gone + ".2", holder::none, false},
        {"zandrel.xml.tmp" + gone + ".2.bak", holder::none, false},
        {"zandrel.xml.tmp" + gone + ".2~", holder::none, false},
        {"zandrel.xml.tmp" + gone + ".", holder::none, false},
        {"zandrel.xml.tmp" + gone, holder::none, false},
        {"zandrel.xml.tmp" + gone + ".99999999999", holder::none, false},
        {"zandrel.xml.tmp99999999999.2", holder::none, false},
        {"zandrel.xml.TMP" + gone + ".2", holder::none, false},
        {"other.xml.tmp" + gone + ".2", holder::none, false},
        {"xzandrel.xml.tmp" + gone + ".2", holder::none, false},
    };
    std::vector<std::unique_ptr<lock_holding_child>> children;
    std::vector<int> descriptions;
    for (const auto& c : cases) {
        const std::string file = dir.file(c.name);
        ASSERT_TRUE(test_file::write(file, "<zandrel><proxy")) << c.name;
        if (c.held == holder::other_process) {
            children.push_back(std::make_unique<lock_holding_child>(file));
            ASSERT_TRUE(children.back()->holding()) << c.name;
        } else if (c.held == holder::other_description) {
            // A flock belongs to its open file description: one of the test's own is another save's hold.
            descriptions.push_back(::open(file.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::flock(descriptions.back(), LOCK_EX | LOCK_NB), 0) << c.name;
        }
    }
    // A directory in the exact form is no file of a save.
    const std::string directory = "zandrel.xml.tmp" + gone + ".3";
    ASSERT_TRUE(std::filesystem::create_directory(dir.file(directory)));

    _st_proxy_service saved;
    saved.local_port = 8123;
    ASSERT_EQ(xml_zandrel::save_conf(saved), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), !c.removed) << c.name;
        if (!c.removed) {
            EXPECT_EQ(test_file::read(dir.file(c.name)), "<zandrel><proxy") << c.name;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(directory)));
    _st_proxy_service back = sentinel();
    ASSERT_EQ(xml_zandrel::load_conf(back), 0);
    expect_equal(back, saved);
    for (const int fd : descriptions) ::close(fd);
}

// A save killed before its rename (between any two of its steps) leaves a file no save holds: the next
// save removes it, and nothing else is left beside the configuration.
TEST_F(ConfFile, TemporaryFileOfAKilledSaveIsRemovedByTheNextSave) {
    ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}), 0);
    const std::string directory = dir.path();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's own save, killed as soon as its temporary file is there (glibc's fork leaves the
        // allocator usable in the child).
        ovkplatform::save_temp_file temp(directory + "/zandrel.xml");
        if (temp.open()) static_cast<void>(::write(temp.fd(), "<zandrel><proxy", 15));
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(entries_of(dir.path()).size(), 2u) << ::testing::PrintToString(entries_of(dir.path()));

    ASSERT_EQ(xml_zandrel::save_conf(_st_proxy_service{}), 0);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"zandrel.xml"});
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
