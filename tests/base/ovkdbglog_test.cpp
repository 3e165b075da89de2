// Debug log: line format, message limits, plain and scrambled batches, rotation and file safety.
#include "ovkdbglog/ovkdbglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_file.h"

namespace fs = std::filesystem;
using ovkcppbase::g_dbglog_enabled;
using ovkcppbase::g_dbglog_scrambled;
using ovkcppbase::ovkdbglog;
using zandrel_test::test_file;

namespace {

// Replaces the whole file with the given bytes, opened in binary mode with truncation, so a test
// can plant an exact byte count and known copy contents before a save. For example, 10485760 'z'
// characters give a file of exactly 10485760 bytes.
void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Runs the log reader tool over a scrambled file and returns its lines.
std::vector<std::string> logcat(const fs::path& p) {
    // The file path is wrapped in single quotes so that the shell passes it to the tool as one
    // argument.
    const std::string cmd = std::string(ZANDREL_LOGCAT) + " '" + p.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    // If the tool cannot be started, the result is empty, and the caller's line-count assertion
    // then fails the test.
    if (pipe == nullptr) return lines;
    std::string current;
    int c;
    // Splits the tool's output on newline bytes. Text after the last newline is never pushed, so
    // only complete lines are returned.
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    // A nonzero exit status from the tool fails the calling test but still returns the lines read,
    // so the caller's comparisons still run.
    EXPECT_EQ(::pclose(pipe), 0);
    return lines;
}

// Lengths of the records of a scrambled file, read straight from the bytes.
std::vector<std::uint32_t> record_lengths(const std::string& data) {
    // Each record is a 4-byte little-endian length followed by that many payload bytes. For
    // example, the header bytes FF 07 00 00 give 0x7FF, which is 2047.
    std::vector<std::uint32_t> lengths;
    std::size_t pos = 0;
    // The loop stops when fewer than 4 bytes remain for another length header.
    while (pos + 4 <= data.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(data.data() + pos);
        const std::uint32_t len =
            b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        lengths.push_back(len);
        pos += 4 + len;
    }
    // The walk must land exactly on the end of the data. A trailing partial header, or a length
    // that runs past the end, leaves pos unequal to the size and fails the test.
    EXPECT_EQ(pos, data.size());
    return lengths;
}

// Group 1 is the month name and group 2 the optional microseconds padded with three zeros. Group 3
// is the qualified function name taken from inside the brackets, and group 4 is only its last "::"
// part. The whole match is the prefix, so the message body starts at m.length(0).
const std::regex k_line_prefix(
    R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6}000)? tid:\d+ \[ovkdbglog_test\.cpp:([^:\]]+(::[^:\]]+)*):\d+\] )");
// Matches the header line of a saved batch: a timestamp and the process id, with nothing after
// them.
const std::regex k_header(R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6}000)? \[pid:\d+\]$)");

class LogFile : public ::testing::Test {
  protected:
    // Each test gets its own fresh directory, named after the process id and the test name, so
    // runs and earlier failures leave nothing behind for the next test.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ovkdbglog_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
        ovkdbglog::init("");
        // Tests change the global scramble flag freely, so its value is saved here for TearDown to
        // put back.
        scrambled_before = g_dbglog_scrambled;
        path = dir / "x.log";
        log.set_path(path.string());
    }
    void TearDown() override {
        g_dbglog_scrambled = scrambled_before;
        // Logging is switched back on unconditionally, because EmptyQueueOrLoggingOffWritesNothing
        // turns it off without saving the earlier value.
        g_dbglog_enabled = 1;
        fs::remove_all(dir);
    }
    fs::path dir;
    fs::path path;
    unsigned char scrambled_before = 0;
    ovkdbglog log;
};

}  // namespace

namespace probe {
// Gives OVK_FUNCTION_NAME a static member and a call operator to expand in, so that QualifiedName
// can check the runtime text of both.
struct widget {
    static std::string name() { return std::string(OVK_FUNCTION_NAME); }
    std::string operator()() const { return std::string(OVK_FUNCTION_NAME); }
};
template <typename T>
std::vector<T> templated(T) {
    return {};
}
}  // namespace probe

// The static_asserts show that qualified_name works at compile time. It drops a return type,
// including one with template arguments and spaces; it drops a leading static, the parameter list
// and a trailing const; and it keeps operator() whole.
TEST(QualifiedName, StripsReturnTypeAndParameters) {
    static_assert(ovkplatform::qualified_name("int a::b::c(int, std::vector<int>)") == "a::b::c");
    static_assert(ovkplatform::qualified_name("std::map<int, std::basic_string<char> > x::y() const") ==
                  "x::y");
    static_assert(ovkplatform::qualified_name("void ns::c::operator()() const") == "ns::c::operator()");
    static_assert(ovkplatform::qualified_name("static void ns::c::f()") == "ns::c::f");
    static_assert(ovkplatform::qualified_name("const char* f(char)") == "f");
    static_assert(ovkplatform::qualified_name("int main()") == "main");
    EXPECT_EQ(probe::widget::name(), "probe::widget::name");
    EXPECT_EQ(probe::widget{}(), "probe::widget::operator()");
}

TEST_F(LogFile, MessageLengthLimits) {
    struct Case {
        std::size_t length;
        bool kept;
    } cases[] = {{0, true}, {255, true}, {256, true}, {65535, true}, {65536, false}, {100000, false}};
    for (const Case& c : cases) {
        const std::string msg(c.length, 'm');
        ovkdbglog::write(&log, __FILE__, "t::f", 7, "%s", msg.c_str());
        // The save at the end of each case empties the queue. The check for exactly one line in
        // the next case relies on that.
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.length;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[0], m, k_line_prefix)) << lines[0].substr(0, 120);
        const std::string body = lines[0].substr(m.length(0));
        if (c.kept) {
            EXPECT_EQ(body, msg) << c.length;
        } else {
            EXPECT_EQ(body, "required bufsize '65536' is greater or equal than the max '65536'") << c.length;
        }
        log.save();
    }
}

TEST_F(LogFile, MacroNamesFileFunctionAndLine) {
    // OVK_LOG writes to the current log. This check pins that log to the global g_dbglog, whose
    // queued lines are read back below.
    ovkcppbase::ovkdbglog* const saved = ovkdbglog::current();
    ASSERT_EQ(saved, &ovkcppbase::g_dbglog);
    // Points at the OVK_LOG call on the next line, whose line number must appear in the prefix.
    const unsigned line = __LINE__ + 1;
    OVK_LOG("value %d and %s", 42, "text");
    const std::vector<std::string> lines = ovkcppbase::g_dbglog.lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(last, m, k_line_prefix)) << last;
    // googletest makes a TEST_F body the member TestBody of a generated class named after the
    // fixture and the test. Group 3 must hold exactly that qualified name, with no return type or
    // parameters.
    EXPECT_EQ(m[3].str(), "LogFile_MacroNamesFileFunctionAndLine_Test::TestBody");
    EXPECT_NE(last.find(":" + std::to_string(line) + "] value 42 and text"), std::string::npos) << last;
    // Clears the global queue so that this line does not carry over into later tests.
    ovkcppbase::g_dbglog.save();
}

TEST_F(LogFile, EmptyQueueOrLoggingOffWritesNothing) {
    // With nothing queued, a save creates no file in either mode.
    for (unsigned char scrambled : {0, 1}) {
        g_dbglog_scrambled = scrambled;
        log.save();
        EXPECT_FALSE(fs::exists(path));
    }
    // With logging off, write queues nothing, so the following save also leaves no file.
    g_dbglog_enabled = 0;
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "dropped");
    log.save();
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFile, PlainBatchesEndWithEmptyLine) {
    g_dbglog_scrambled = 0;
    // Each save appends a header, the queued lines and an empty line. Two batches of two messages
    // therefore give 2 × 4 = 8 lines in one file.
    for (int batch = 0; batch < 2; ++batch) {
        ovkdbglog::write(&log, __FILE__, "t::f", 1, "first %d", batch);
        ovkdbglog::write(&log, __FILE__, "t::f", 2, "second %d", batch);
        log.save();
    }
    std::istringstream in(test_file::read(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u);
    for (int batch = 0; batch < 2; ++batch) {
        EXPECT_TRUE(std::regex_match(lines[batch * 4], k_header)) << lines[batch * 4];
        EXPECT_TRUE(lines[batch * 4 + 1].ends_with("] first " + std::to_string(batch)));
        EXPECT_TRUE(lines[batch * 4 + 2].ends_with("] second " + std::to_string(batch)));
        EXPECT_EQ(lines[batch * 4 + 3], "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The log file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, ScrambledRecordsDecodeInOrderAndLongLinesAreCut) {
    g_dbglog_scrambled = 1;
    std::string prefix_probe;
    // An empty message yields a line that is exactly the prefix. Every later write uses the same
    // function and line, so their prefixes are assumed to have the same length.
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "%s", "");
    prefix_probe = log.lines()[0];
    log.save();
    // The probe's file is removed so that the real batch starts a new file.
    fs::remove(path);

    // Message sizes chosen so the whole lines are 2047, 2048 and 5000 bytes.
    const std::size_t prefix_len = prefix_probe.size();
    // With a prefix of length P, the messages of 2047−P, 2048−P and 5000−P bytes make whole lines
    // of 2047, 2048 and 5000 bytes. For example, P = 60 gives messages of 1987, 1988 and 4940
    // bytes.
    const std::string fits(2047 - prefix_len, 'a');
    const std::string one_over(2048 - prefix_len, 'b');
    const std::string far_over(5000 - prefix_len, 'c');
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "before");
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "%s", fits.c_str());
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "%s", one_over.c_str());
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "%s", far_over.c_str());
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "%s", "");
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "after");
    const std::vector<std::string> written = log.lines();
    ASSERT_EQ(written[1].size(), 2047u);
    ASSERT_EQ(written[2].size(), 2048u);
    log.save();

    const std::string data = test_file::read(path);
    const std::vector<std::uint32_t> lengths = record_lengths(data);
    // There are seven records: the header followed by the six queued lines, in order. The records
    // holding the lines of 2047, 2048 and 5000 bytes all have a length of exactly 2047, so the
    // first fits whole and the other two are cut to that size.
    ASSERT_EQ(lengths.size(), 7u);
    EXPECT_EQ(lengths[2], 2047u);
    EXPECT_EQ(lengths[3], 2047u);
    EXPECT_EQ(lengths[4], 2047u);

    const std::vector<std::string> text = logcat(path);
    ASSERT_EQ(text.size(), 7u);
    EXPECT_TRUE(std::regex_match(text[0], k_header)) << text[0];
    EXPECT_EQ(text[1], written[0]);
    EXPECT_EQ(text[2], written[1]);
    const std::string marker(ovkdbglog::cut_marker);
    // A cut line keeps its first 2047 minus marker-size bytes and then ends with cut_marker, so
    // the decoded text is 2047 bytes again. The empty line and the short lines around it come
    // through unchanged.
    EXPECT_EQ(text[3], written[2].substr(0, 2047 - marker.size()) + marker);
    EXPECT_EQ(text[4], written[3].substr(0, 2047 - marker.size()) + marker);
    EXPECT_EQ(text[5], written[4]);
    EXPECT_EQ(text[6], written[5]);
    // The text never appears in the clear.
    EXPECT_EQ(data.find("before"), std::string::npos);
}

TEST_F(LogFile, RotatesAtExactlyMaxSizeAndShiftsCopies) {
    g_dbglog_scrambled = 1;
    // Only paths listed in g_dbglog_rotation are rotated. PathOutsideRotationTableStartsAnew shows
    // what happens to a path that is not listed.
    ovkcppbase::g_dbglog_rotation.insert(path.string());
    struct Case {
        std::uintmax_t size;
        bool rotates;
    } cases[] = {{10485759, false}, {10485760, true}};
    for (const Case& c : cases) {
        // Between cases, the directory is emptied and filled with x.log0 to x.log9, holding
        // "copy0" to "copy9".
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove(e.path());
        for (int i = 0; i < 10; ++i)
            write_file(dir / ("x.log" + std::to_string(i)), "copy" + std::to_string(i));
        write_file(path, std::string(c.size, 'z'));
        ovkdbglog::write(&log, __FILE__, "t::f", 1, "batch");
        log.save();
        // On rotation, the old file becomes x.log0 and each x.logN moves to x.logN+1. The tenth
        // copy is dropped, since no x.log10 appears. The new x.log holds only this batch: the
        // header and one line.
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(dir / "x.log0"), c.size);
            for (int i = 1; i < 10; ++i) {
                EXPECT_EQ(test_file::read(dir / ("x.log" + std::to_string(i))),
                          "copy" + std::to_string(i - 1))
                    << i;
            }
            EXPECT_FALSE(fs::exists(dir / "x.log10"));
            const std::vector<std::string> text = logcat(path);
            ASSERT_EQ(text.size(), 2u);
            EXPECT_TRUE(text[1].ends_with("] batch"));
        } else {
            // Below the limit, the batch is appended to the existing file and the copies stay
            // where they are.
            EXPECT_GT(fs::file_size(path), c.size);
            EXPECT_EQ(test_file::read(dir / "x.log0"), "copy0");
        }
    }
}

TEST_F(LogFile, PathOutsideRotationTableStartsAnew) {
    g_dbglog_scrambled = 0;
    const fs::path other = dir / "other.log";
    log.set_path(other.string());
    // The file is already at the rotation size, but this path is not in the table. After the save
    // there is no copy, and the file is under 1000 bytes.
    write_file(other, std::string(10485760, 'z'));
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "fresh");
    log.save();
    EXPECT_FALSE(fs::exists(dir / "other.log0"));
    EXPECT_LT(fs::file_size(other), 1000u);
}

TEST_F(LogFile, NeverWritesThroughSymbolicLink) {
    const fs::path target = dir / "target";
    write_file(target, "untouched");
    // x.log is a symbolic link. The save must leave the link's target untouched, and it still
    // empties the queue, so the line is dropped.
    fs::create_symlink(target, path);
    ovkdbglog::write(&log, __FILE__, "t::f", 1, "line");
    log.save();
    EXPECT_EQ(test_file::read(target), "untouched");
    EXPECT_TRUE(log.empty());
}

TEST_F(LogFile, DefaultPathAndDebuggingMarker) {
    // The executable's file name is read from /proc/self/exe and names both the default log file
    // and the debugging marker.
    const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    const fs::path state = dir / "zandrel";
    // The default path is <XDG_STATE_HOME>/zandrel/<executable>.log.
    EXPECT_EQ(ovkdbglog::_default_path(), (state / (exe + ".log")).string());
    EXPECT_EQ(ovkcppbase::g_dbglog_debugging, 0);
    // Each _default_path call checks again for <executable>.debugging next to the log. It sets
    // g_dbglog_debugging to 1 when the file exists and to 0 when it does not.
    write_file(state / (exe + ".debugging"), "");
    ovkdbglog::_default_path();
    EXPECT_EQ(ovkcppbase::g_dbglog_debugging, 1);
    fs::remove(state / (exe + ".debugging"));
    ovkdbglog::_default_path();
    EXPECT_EQ(ovkcppbase::g_dbglog_debugging, 0);
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The state directory is readable, writable and searchable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LastErrorString, ErrnoTextOrUnknown) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {{ENOENT, "No such file or directory"}, {0, "unknown"}, {987654, "unknown"}};
    for (const Case& c : cases) {
        errno = c.err;
        EXPECT_EQ(ovkdbglog::last_error_string(), c.text) << c.err;
    }
}

TEST_F(LogFile, ConcurrentWritersKeepEachThreadsOrder) {
    g_dbglog_scrambled = 1;
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([this, t] {
            for (int i = 0; i < per_thread; ++i) {
                ovkdbglog::write(&log, __FILE__, "t::f", 1, "w%d n%d", t, i);
                // Every fiftieth write also saves, so saves from one thread interleave with writes
                // from the others.
                if (i % 50 == 0) log.save();
            }
            ovkdbglog::release_current();
        });
    }
    for (std::thread& th : pool) th.join();
    log.save();
    // next[t] is the next number expected from thread t. Every decoded line must carry exactly
    // that number, so each thread's lines must appear in order, with none lost or repeated. The
    // final check requires all 500 per thread.
    int next[threads] = {};
    for (const std::string& line : logcat(path)) {
        int t = -1;
        int n = -1;
        const std::size_t at = line.find("] w");
        // Header lines carry no "] w" and are skipped.
        if (at == std::string::npos) continue;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] w%d n%d", &t, &n), 2);
        ASSERT_EQ(n, next[t]) << line;
        ++next[t];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}
