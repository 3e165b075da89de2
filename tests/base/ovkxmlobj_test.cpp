// XML document wrapper: path navigation, typed reads and writes, element creation, and save/reload round
// trips through real files.
#include "ovkxmlobj/ovkxmlobj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ovkutil_test_support.h"
#include "support/test_file.h"

namespace fs = std::filesystem;
using ovkcppbase::ovkxmlobj;
using zandrel_test::test_file;

namespace {

const char* const k_doc = R"(<?xml version="1.0"?>
<zandrel>
  <!-- kept by every save -->
  <proxy_service>
    <mode>2</mode>
    <local_ipaddr>10.0.0.1</local_ipaddr>
    <dup>first</dup>
    <dup>second</dup>
    <empty/>
    <nested><inner>deep</inner></nested>
  </proxy_service>
  <other a="1">x</other>
</zandrel>
)";

const std::string k_get = "ovkcppbase::ovkxmlobj::_node::get_value";
const std::string k_move = "ovkcppbase::ovkxmlobj::move";

// Binary mode writes the bytes exactly as given, with no newline translation, so tests can plant
// Latin-1 bytes or broken markup; trunc replaces any earlier content.
void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Each test gets its own empty directory for the files it saves and loads, and the directory is
// removed again afterwards so no test sees another's files.
class XmlObj : public ovktest::LogCapture {
  protected:
    void SetUp() override {
        LogCapture::SetUp();
        // The process id and the test name keep parallel runs and different tests apart;
        // remove_all first clears anything left by an earlier run that had the same id.
        dir = fs::temp_directory_path() / ("ovkxmlobj_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        LogCapture::TearDown();
    }

    // Names of the files in dir, to see that no temporary file stays behind.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir;
};

// One row of the read table: rc is 0 or -1, value is checked only when rc is 0, and message is
// checked only when rc is -1.
struct read_case {
    const char* path;
    const char* name;
    int rc;
    const char* value;    // on success
    const char* message;  // the get_value line on failure
};

// Each case builds a fresh object, because move leaves the position where it stopped and a case
// must not start from the previous case's position.
TEST_F(XmlObj, ReadsTheFirstChildOfTheElementThatMoveReached) {
    const read_case cases[] = {
        {"/zandrel/proxy_service", "mode", 0, "2", nullptr},
        {"/zandrel/proxy_service", "local_ipaddr", 0, "10.0.0.1", nullptr},
        {"/zandrel/proxy_service", "dup", 0, "first", nullptr},
        {"/zandrel/proxy_service/nested", "inner", 0, "deep", nullptr},
        {"/zandrel", "other", 0, "x", nullptr},
        {"/zandrel/proxy_service", "empty", -1, nullptr, "empty value for element 'empty'"},
        {"/zandrel/proxy_service", "missing", -1, nullptr,
         "FindElem 'missing' failed <no element 'missing' below 'proxy_service'>"},
        // An element with child elements but no text of its own reads as empty.
        {"/zandrel/proxy_service", "nested", -1, nullptr, "empty value for element 'nested'"},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        ovkxmlobj xml;
        ASSERT_EQ(xml.setdoc(k_doc), 0);
        ASSERT_EQ(xml.move(c.path, false), 0);
        // The queue is cleared after setdoc and move, so the checks below see only what get_value
        // itself logged.
        clear_queue();
        // The sentinel shows that a failed read leaves the output string as it was instead of
        // emptying it.
        std::string value = "unchanged";
        EXPECT_EQ(xml.node.get_value(c.name, value), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(queued().empty());
        } else {
            EXPECT_EQ(value, "unchanged");
            EXPECT_TRUE(logged_once(k_get, c.message));
        }
    }
}

struct number_case {
    const char* text;
    std::uint16_t u16;
    std::uint32_t u32;
    std::int32_t i32;
};

// The expected values follow from plain wraparound: 70000 - 65536 = 4464 for 16 bits; 99999999999
// - 23 * 4294967296 = 1215752191 for 32 bits, and 1215752191 mod 65536 = 59391; "-1" becomes all
// ones; "12abc" stops at the first non-digit; "abc" gives 0 and still returns 0.
TEST_F(XmlObj, NumericReadsConvertWithoutRangeChecks) {
    const number_case cases[] = {
        {"39191", 39191, 39191, 39191}, {"70000", 4464, 70000, 70000},
        {"-1", 65535, 4294967295u, -1}, {"99999999999", 59391, 1215752191u, 1215752191},
        {"12abc", 12, 12, 12},          {"abc", 0, 0, 0},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text);
        ovkxmlobj xml;
        ASSERT_EQ(xml.setdoc(std::string("<r><v>") + c.text + "</v></r>"), 0);
        ASSERT_EQ(xml.move("/r", false), 0);
        // Starting at 1 rather than 0 proves that the "abc" row really wrote 0, instead of leaving
        // the variable untouched.
        std::uint16_t u16 = 1;
        std::uint32_t u32 = 1;
        std::int32_t i32 = 1;
        EXPECT_EQ(xml.node.get_value("v", u16), 0);
        EXPECT_EQ(xml.node.get_value("v", u32), 0);
        EXPECT_EQ(xml.node.get_value("v", i32), 0);
        EXPECT_EQ(u16, c.u16);
        EXPECT_EQ(u32, c.u32);
        EXPECT_EQ(i32, c.i32);
    }
}

// A numeric read logs two lines under the same function name, first the failed search and then
// "this->get_value failed", which shows that the number is read through the text overload.
TEST_F(XmlObj, NumericReadOfAMissingElementKeepsTheValueAndLogsTwoLines) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc("<r><v>5</v></r>"), 0);
    ASSERT_EQ(xml.move("/r", false), 0);
    clear_queue();
    std::uint16_t port = 80;
    EXPECT_EQ(xml.node.get_value("w", port), -1);
    EXPECT_EQ(port, 80);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_line(lines, k_get, "FindElem 'w' failed <no element 'w' below 'r'>"));
    EXPECT_TRUE(has_line(lines, k_get, "this->get_value failed"));
}

// The steps run in order on one object, because each move starts from wherever the previous move
// ended.
TEST_F(XmlObj, MoveNavigatesAbsoluteAndRelativePaths) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc(k_doc), 0);
    std::string value;

    // A relative path from a new document starts at the document.
    ASSERT_EQ(xml.move("zandrel/proxy_service", false), 0);
    EXPECT_EQ(xml.node.get_value("mode", value), 0);
    EXPECT_EQ(value, "2");

    // A relative path continues below the element reached before.
    ASSERT_EQ(xml.move("/zandrel", false), 0);
    ASSERT_EQ(xml.move("proxy_service", false), 0);
    ASSERT_EQ(xml.move("nested", false), 0);
    EXPECT_EQ(xml.node.get_value("inner", value), 0);
    EXPECT_EQ(value, "deep");

    // "/" alone goes back to the document, above the root element.
    ASSERT_EQ(xml.move("/", false), 0);
    EXPECT_TRUE(xml.node.exists("zandrel"));
    EXPECT_FALSE(xml.node.exists("proxy_service"));
}

// The failing component is named in the log, and the position stays at the last element reached:
// zandrel, whose child proxy_service is still found.
TEST_F(XmlObj, FailedMoveLogsTheComponentAndStaysWhereItStopped) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc(k_doc), 0);
    clear_queue();
    EXPECT_EQ(xml.move("/zandrel/nothere/deeper", false), -1);
    EXPECT_TRUE(logged_once(k_move, "FindElem 'nothere' failed <no element 'nothere' below 'zandrel'>"));
    EXPECT_TRUE(xml.node.exists("proxy_service"));

    clear_queue();
    // An object that was never given a document has no root, so even the first component fails and
    // the log names #document as the parent.
    ovkxmlobj empty;
    EXPECT_EQ(empty.move("/zandrel/proxy_service", false), -1);
    EXPECT_TRUE(logged_once(k_move, "FindElem 'zandrel' failed <no element 'zandrel' below #document>"));
}

// The inner scope destroys the writer before the second object loads the file it saved.
TEST_F(XmlObj, MoveWithCreateBuildsTheMissingElements) {
    const fs::path file = dir / "zandrel.xml";
    {
        ovkxmlobj xml;
        ASSERT_EQ(xml.move("/zandrel/proxy_service", true), 0);
        ASSERT_EQ(xml.node.add("mode", 1), 0);
        ASSERT_EQ(xml.saveto(file.string()), 0);
    }
    ovkxmlobj xml;
    ASSERT_EQ(xml.load(file.string()), 0);
    ASSERT_EQ(xml.move("/zandrel/proxy_service", false), 0);
    std::int32_t mode = 0;
    EXPECT_EQ(xml.node.get_value("mode", mode), 0);
    EXPECT_EQ(mode, 1);
    // An existing path is entered, not created a second time.
    ASSERT_EQ(xml.move("/zandrel/proxy_service", true), 0);
    ASSERT_EQ(xml.save(), 0);
    const std::string text = test_file::read(file);
    // The first and last positions of the tag are equal only when it appears at most once, so a
    // second proxy_service element would fail this check.
    EXPECT_EQ(text.find("<proxy_service>"), text.rfind("<proxy_service>"));
}

// A failed move with create returns -1 and logs the AddElem reason; it does not leave the document
// in a state that load would reject.
TEST_F(XmlObj, MoveWithCreateRefusesWhatCouldNotBeReadBack) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc(k_doc), 0);
    clear_queue();
    // A second root element would make the file unreadable.
    EXPECT_EQ(xml.move("/settings", true), -1);
    EXPECT_TRUE(logged_once(k_move, "AddElem 'settings' failed <the document already has a root element>"));

    // Elements added before a failing component stay.
    clear_queue();
    // "added" is created before "bad name" fails and is not rolled back; the saved file must still
    // load, because every created name is valid.
    EXPECT_EQ(xml.move("/zandrel/added/bad name", true), -1);
    EXPECT_TRUE(logged_once(k_move, "AddElem 'bad name' failed <invalid element name 'bad name'>"));
    ASSERT_EQ(xml.move("/zandrel", false), 0);
    EXPECT_TRUE(xml.node.exists("added"));

    const fs::path file = dir / "out.xml";
    ASSERT_EQ(xml.saveto(file.string()), 0);
    ovkxmlobj back;
    EXPECT_EQ(back.load(file.string()), 0);
}

// set_value changes only the first dup and writes into the text of the childless element empty,
// but returns -1 for an absent name without adding it.
TEST_F(XmlObj, SetValueReplacesTheFirstMatchOnlyAndNeverCreates) {
    const std::string k_set = "ovkcppbase::ovkxmlobj::_node::set_value";
    const std::string k_inner = "ovkcppbase::ovkxmlobj::_node::_set_value";
    const fs::path file = dir / "set.xml";
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc(k_doc), 0);
    ASSERT_EQ(xml.move("/zandrel/proxy_service", false), 0);
    EXPECT_EQ(xml.node.set_value("dup", std::string("changed")), 0);
    EXPECT_EQ(xml.node.set_value("mode", std::int32_t{-3}), 0);
    EXPECT_EQ(xml.node.set_value("empty", std::uint16_t{65535}), 0);

    clear_queue();
    // The inner _set_value logs the failed search, and the outer set_value logs a second line, so
    // exactly two lines are expected.
    EXPECT_EQ(xml.node.set_value("absent", std::string("v")), -1);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        has_line(lines, k_inner, "FindElem 'absent' failed <no element 'absent' below 'proxy_service'>"));
    EXPECT_TRUE(has_line(lines, k_set, "this->_set_value failed"));
    EXPECT_FALSE(xml.node.exists("absent"));

    ASSERT_EQ(xml.saveto(file.string()), 0);
    const std::string text = test_file::read(file);
    EXPECT_NE(text.find("<dup>changed</dup>"), std::string::npos);
    EXPECT_NE(text.find("<dup>second</dup>"), std::string::npos);
    EXPECT_NE(text.find("<mode>-3</mode>"), std::string::npos);
    EXPECT_NE(text.find("<empty>65535</empty>"), std::string::npos);
}

// move with create on an empty object makes r the root. Each add goes right after the current
// position, so after a, c and a again the order is a, c, a.
TEST_F(XmlObj, AddPlacesElementsAfterThePositionAndNeverMerges) {
    const fs::path file = dir / "add.xml";
    ovkxmlobj xml;
    ASSERT_EQ(xml.move("/r", true), 0);
    ASSERT_EQ(xml.node.add("a", std::string("1")), 0);
    ASSERT_EQ(xml.node.add("c", 3), 0);
    ASSERT_EQ(xml.node.add("a", std::string("again")), 0);
    // A search sets the position; the next add goes right after the element found.
    ASSERT_TRUE(xml.node.exists("a"));
    // The value holds markup characters and a quote; reading it back unchanged after a reload
    // shows they were escaped when saved.
    ASSERT_EQ(xml.node.add("b", std::string("x<&>\"y")), 0);

    clear_queue();
    // An invalid name fails with a quoted reason, followed by a second "this->add failed" line
    // from the same function.
    EXPECT_EQ(xml.node.add("no good", 7), -1);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_line(lines, "ovkcppbase::ovkxmlobj::_node::add",
                         "AddElem 'no good' with value '7' failed 'invalid element name 'no good''"));
    EXPECT_TRUE(has_line(lines, "ovkcppbase::ovkxmlobj::_node::add", "this->add failed"));

    ASSERT_EQ(xml.saveto(file.string()), 0);
    const std::string text = test_file::read(file);
    const auto a1 = text.find("<a>1</a>");
    const auto b = text.find("<b>");
    const auto c = text.find("<c>3</c>");
    const auto a2 = text.find("<a>again</a>");
    ASSERT_NE(a1, std::string::npos);
    ASSERT_NE(a2, std::string::npos);
    EXPECT_LT(a1, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, a2);

    ovkxmlobj back;
    ASSERT_EQ(back.load(file.string()), 0);
    ASSERT_EQ(back.move("/r", false), 0);
    std::string value;
    ASSERT_EQ(back.node.get_value("b", value), 0);
    EXPECT_EQ(value, "x<&>\"y");
}

// Every failed load or setdoc below must keep the document from setdoc(k_doc), checked by the read
// near the end.
TEST_F(XmlObj, LoadAndParseFailuresKeepTheDocumentHeldBefore) {
    const fs::path bad = dir / "bad.xml";
    write_file(bad, "<zandrel><proxy_service></zandrel>");
    ovkxmlobj xml;
    ASSERT_EQ(xml.setdoc(k_doc), 0);
    clear_queue();

    // Offset 26 is where the name inside "</zandrel>" starts: "<zandrel>" takes 9 bytes,
    // "<proxy_service>" 15, and "</" 2.
    EXPECT_EQ(xml.load(bad.string()), -1);
    EXPECT_TRUE(logged_once("ovkcppbase::ovkxmlobj::load",
                            "Load '" + bad.string() + "' failed <Start-end tags mismatch at offset 26>"));
    // unparsable() is true only after a parse error; a missing file or a directory sets it back to
    // false.
    EXPECT_TRUE(xml.unparsable());
    clear_queue();
    EXPECT_EQ(xml.load((dir / "missing.xml").string()), -1);
    const std::string missing = (dir / "missing.xml").string();
    EXPECT_TRUE(logged_once("ovkcppbase::ovkxmlobj::load", "Load '" + missing + "' failed <cannot open '" +
                                                               missing + "': No such file or directory>"));
    EXPECT_FALSE(xml.unparsable()) << "a file that is not there is no damaged file";
    clear_queue();
    EXPECT_EQ(xml.load(dir.string()), -1);
    EXPECT_EQ(xml.error_text(), "cannot read '" + dir.string() + "': Is a directory");
    EXPECT_FALSE(xml.unparsable());
    clear_queue();
    EXPECT_EQ(xml.setdoc("<a>"), -1);
    EXPECT_TRUE(logged_once("ovkcppbase::ovkxmlobj::setdoc",
                            "SetDoc '<a>' failed <Start-end tags mismatch at offset 2>"));

    // The earlier document is still in place, so this path and the read work after four failed
    // loads.
    ASSERT_EQ(xml.move("/zandrel/proxy_service", false), 0);
    std::string value;
    EXPECT_EQ(xml.node.get_value("mode", value), 0);
    // A failed load leaves the file on disk byte for byte as it was.
    EXPECT_EQ(test_file::read(bad), "<zandrel><proxy_service></zandrel>");

    // No load succeeded, so there is no file to save to.
    clear_queue();
    // Only a successful load records a file name, so save() hands saveto an empty name and fails,
    // and both functions log a line.
    EXPECT_EQ(xml.save(), -1);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_line(lines, "ovkcppbase::ovkxmlobj::saveto", "Save '' failed <empty file name>"));
    EXPECT_TRUE(has_line(lines, "ovkcppbase::ovkxmlobj::save", "this->saveto failed"));
}

// The file declares ISO-8859-1 and holds single Latin-1 bytes; after save, the declaration says
// UTF-8 and those bytes appear as two-byte UTF-8 sequences, while the instruction, attributes,
// comment and CDATA stay.
TEST_F(XmlObj, SaveKeepsEverythingItDoesNotKnowAndWritesUtf8) {
    const fs::path file = dir / "zandrel.xml";
    write_file(file, std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                 "<?app hint?>\n"
                                 "<zandrel version=\"3\">\n"
                                 "  <!-- user note -->\n"
                                 "  <proxy_service kind=\"main\"><mode>1</mode><note>caf\xe9</note>"
                                 "<![CDATA[a<b]]></proxy_service>\n"
                                 "  <extra>\xe4\xf6</extra>\n"
                                 "</zandrel>\n"));
    ::chmod(file.c_str(), 0640);
    {
        ovkxmlobj xml;
        ASSERT_EQ(xml.load(file.string()), 0);
        ASSERT_EQ(xml.move("/zandrel/proxy_service", true), 0);
        ASSERT_EQ(xml.node.set_value("mode", std::int32_t{2}), 0);
        ASSERT_EQ(xml.node.add("local_ipaddr", std::string("\xe4\xb8\xad\xe6\x96\x87")), 0);
        ASSERT_EQ(xml.save(), 0);
    }
    // Only the target file remains, so save leaves no temporary file behind in the directory.
    EXPECT_EQ(files(), std::vector<std::string>{"zandrel.xml"});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Saving keeps the 0640 permission bits that were set on the file before loading.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const std::string text = test_file::read(file);
    EXPECT_NE(text.find("encoding=\"UTF-8\""), std::string::npos);
    for (const char* kept : {"<?app hint?>", "version=\"3\"", "<!-- user note -->", "kind=\"main\"",
                             "<![CDATA[a<b]]>", "caf\xc3\xa9", "<extra>\xc3\xa4\xc3\xb6</extra>"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }

    ovkxmlobj back;
    ASSERT_EQ(back.load(file.string()), 0);
    ASSERT_EQ(back.move("/zandrel/proxy_service", false), 0);
    std::string value;
    ASSERT_EQ(back.node.get_value("note", value), 0);
    EXPECT_EQ(value, "caf\xc3\xa9");
    ASSERT_EQ(back.node.get_value("local_ipaddr", value), 0);
    EXPECT_EQ(value, "\xe4\xb8\xad\xe6\x96\x87");
    ASSERT_EQ(back.node.get_value("mode", value), 0);
    EXPECT_EQ(value, "2");
}

// A save whose directory does not exist fails with the create error in one log line, and it leaves
// no partial or temporary file in dir.
TEST_F(XmlObj, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.move("/zandrel", true), 0);
    const fs::path file = dir / "no" / "such.xml";
    clear_queue();
    EXPECT_EQ(xml.saveto(file.string()), -1);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start and end of the message are checked, with the path between them.
    EXPECT_NE(lines[0].find("Save '" + file.string() + "' failed <cannot create '"), std::string::npos);
    EXPECT_NE(lines[0].find("No such file or directory>"), std::string::npos);
    EXPECT_TRUE(files().empty());
}

TEST_F(XmlObj, EveryPortSurvivesASetAndRead) {
    ovkxmlobj xml;
    ASSERT_EQ(xml.move("/zandrel/proxy_service", true), 0);
    // The element is created first with add, because set_value never creates a missing element.
    ASSERT_EQ(xml.node.add("local_port", 0), 0);
    int mismatches = 0;
    // The counter is 32 bits wide: a 16-bit counter would wrap from 65535 to 0 and never end the
    // loop.
    for (std::uint32_t port = 1; port <= 65535; ++port) {
        std::uint16_t back = 0;
        if (xml.node.set_value("local_port", static_cast<std::uint16_t>(port)) != 0 ||
            xml.node.get_value("local_port", back) != 0 || back != port) {
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);

    const fs::path file = dir / "ports.xml";
    ASSERT_EQ(xml.saveto(file.string()), 0);
    ovkxmlobj back;
    ASSERT_EQ(back.load(file.string()), 0);
    ASSERT_EQ(back.move("/zandrel/proxy_service", false), 0);
    std::uint16_t port = 0;
    ASSERT_EQ(back.node.get_value("local_port", port), 0);
    // The last value written in the loop, 65535, is the one saved, so it must come back after the
    // reload.
    EXPECT_EQ(port, 65535);
}

}  // namespace
