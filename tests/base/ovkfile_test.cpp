// File helpers: program version, file-name part, current directory, program file, whole-file writes
// (real files and /dev/full) and loading a real shared library.
#include "ovkfile/ovkfile.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ovkutil_test_support.h"
#include "platform/linux_process.h"
#include "support/test_file.h"

namespace fs = std::filesystem;
using ovkcppbase::ovkfile;
using zandrel_test::test_file;

namespace {

// Function names under which the library logs; logged() pairs one of these with the expected
// message text.
constexpr std::string_view k_version = "ovkcppbase::ovkfile::version";
constexpr std::string_view k_write = "ovkcppbase::ovkfile::write";
constexpr std::string_view k_current_dir = "ovkcppbase::ovkfile::current_dir";
constexpr std::string_view k_load_lib = "ovkcppbase::ovkfile::load_lib";
constexpr std::string_view k_load_libapi = "ovkcppbase::ovkfile::load_libapi";

// Builds the "<errno: strerror text>" suffix that failure messages end with; for example, ENOENT
// gives "<2: No such file or directory>" on Linux.
std::string errno_part(int err) {
    return "<" + std::to_string(err) + ": " + std::strerror(err) + ">";
}

// A private directory for the files one test writes.
class Ovkfile : public ovktest::LogCapture {
  protected:
    // Runs before each test. The directory name joins the process id and the test name, so
    // concurrent test processes and different tests never share one.
    void SetUp() override {
        LogCapture::SetUp();
        dir = fs::temp_directory_path() / ("ovkfile_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same pid and test name, so each test
        // starts from an empty directory.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Removes the files before LogCapture tears down, the reverse of the order in SetUp.
        fs::remove_all(dir);
        LogCapture::TearDown();
    }
    fs::path dir;
};

}  // namespace

TEST_F(Ovkfile, VersionOfTheProgramIsTheCompiledOne) {
    const std::string expected = ovkplatform::linux_process::compiled_version();
    ASSERT_FALSE(expected.empty());
    // The program under any of its names: its full path, the kernel's link to it, a relative path.
    const std::string self = ovkfile::module_file_name();
    // A path relative to the current directory, so version() must resolve it before reading.
    const std::string relative = fs::relative(self, fs::current_path()).string();
    // All three names of the same program must yield the same version. Each starts with "earlier"
    // in out, to show the value was overwritten.
    for (const std::string& name : {self, std::string("/proc/self/exe"), relative}) {
        std::string out = "earlier";
        ASSERT_EQ(ovkfile::version(name, out), 0) << name;
        EXPECT_EQ(out, expected) << name;
    }
    EXPECT_EQ(expected, std::to_string(ZANDREL_VERSION_MAJOR) + "." + std::to_string(ZANDREL_VERSION_MINOR) +
                            "." + std::to_string(ZANDREL_VERSION_PATCH) + "." +
                            std::to_string(ZANDREL_VERSION_TWEAK));
    // A successful read logs nothing.
    EXPECT_TRUE(queued().empty());
}

TEST_F(Ovkfile, VersionOfOtherFilesFails) {
    const fs::path plain = dir / "plain.bin";
    std::ofstream(plain) << "no version here";
    const fs::path copy = dir / "copy_of_program";
    // A byte copy of the program at another path fails with ENODATA, just like plain text.
    fs::copy_file(ovkfile::module_file_name(), copy);
    struct Case {
        std::string file;
        int err;
    } cases[] = {{plain.string(), ENODATA}, {copy.string(), ENODATA}, {(dir / "missing").string(), ENOENT}};
    for (const Case& c : cases) {
        std::string out = "earlier";
        EXPECT_EQ(ovkfile::version(c.file, out), -1) << c.file;
        // On failure, out keeps the value it had before the call.
        EXPECT_EQ(out, "earlier");
        EXPECT_TRUE(
            logged(k_version, {"GetFileVersionInfoSize '" + c.file + "' failed " + errno_part(c.err)}));
        // Emptying the queue lets each case's logged() check see only its own line.
        clear_queue();
    }
}

TEST(OvkfileName, SplitsAtSlashes) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/share/zandrel/zandrel.xml", "zandrel.xml"},
        {"downloads/zandrel.update.txt", "zandrel.update.txt"},
        {"name.tar.gz", "name.tar.gz"},
        {"/a/b/", "."},
        {"a/", "."},
        {"/", "/"},
        {"", ""},
        {"/a/b/..", ".."},
        {"dir/.hidden", ".hidden"},
        {"dir\\file.txt", "dir\\file.txt"},  // a backslash is part of a name here
    };
    // The name is the text after the last '/'. A trailing slash gives ".", a lone "/" stays "/",
    // and a backslash is an ordinary character.
    for (const Case& c : cases) EXPECT_EQ(ovkfile::filename(c.path), c.name) << c.path;
}

TEST_F(Ovkfile, CurrentDirEndsWithSlash) {
    const fs::path before = fs::current_path();
    const fs::path canonical = fs::canonical(dir);
    // Uses the canonical path, so a symlinked temp directory cannot make the expected text differ
    // from what the process reports.
    ASSERT_EQ(::chdir(canonical.c_str()), 0);
    EXPECT_EQ(ovkfile::current_dir(), canonical.string() + "/");
    ASSERT_EQ(::chdir("/"), 0);
    // The root yields "/" and not "//": the slash is added only when the text does not already end
    // with one.
    EXPECT_EQ(ovkfile::current_dir(), "/");

    // A directory removed under the process: no text rather than a wrong one, and no exception.
    const fs::path gone = canonical / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    fs::remove(gone);
    // With the working directory deleted, current_dir returns an empty string and logs ENOENT.
    EXPECT_EQ(ovkfile::current_dir(), "");
    EXPECT_TRUE(logged(k_current_dir, {"current_path failed <" + std::to_string(ENOENT) + ": ..."}));
    // Restores the original working directory so later tests run where they started.
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(OvkfileModule, NamesTheRunningProgram) {
    const std::string name = ovkfile::module_file_name();
    // The name is fully resolved, matching the canonical target of /proc/self/exe.
    EXPECT_EQ(name, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(ovkfile::filename(name), "base_tests");
}

TEST_F(Ovkfile, WriteCreatesOrTruncates) {
    // The string is built with an explicit length so it keeps its embedded NUL and 0xff bytes;
    // write must copy all 8 bytes.
    const std::string binary("abc\0def\xff", 8);
    const fs::path target = dir / "out.bin";
    struct Case {
        const char* what;
        const void* value;
        std::uint32_t len;
        std::string content;
    } cases[] = {
        {"new file", binary.data(), 8, binary}, {"shorter over longer", "xy", 2, "xy"},
        {"nothing truncates", nullptr, 0, ""},  {"empty value", "ignored", 0, ""},
        {"again", binary.data(), 8, binary},
    };
    // The cases run in order on one file. "shorter over longer" shrinks it from 8 bytes to 2, and
    // a length of 0 empties it whatever value points to.
    for (const Case& c : cases) {
        ASSERT_EQ(ovkfile::write(target.string(), c.value, c.len), 0) << c.what;
        EXPECT_EQ(test_file::read(target), c.content) << c.what;
    }
    fs::remove(target);
    // Even a null value with length 0 creates the missing file, with size 0.
    ASSERT_EQ(ovkfile::write(target.string(), nullptr, 0), 0);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // None of the writes above logged anything.
    EXPECT_TRUE(queued().empty());
}

// Each case must return -1 and log exactly the message that names the failing step.
TEST_F(Ovkfile, WriteReportsEveryFailure) {
    const std::string missing_dir = (dir / "no" / "such.bin").string();
    // 1 << 20 is 1048576 bytes, which is the figure the fwrite message quotes.
    const std::string big(1 << 20, 'b');
    struct Case {
        const char* what;
        std::string path;
        const void* value;
        std::uint32_t len;
        std::string message;
    } cases[] = {
        {"no value", (dir / "never.bin").string(), nullptr, 5,
         "invalid parameter[value is NULL and valuelen is '5']"},
        {"no directory", missing_dir, "x", 1, "fopen_s '" + missing_dir + "' failed " + errno_part(ENOENT)},
        {"directory", dir.string(), "x", 1, "fopen_s '" + dir.string() + "' failed " + errno_part(EISDIR)},
        // A block larger than the stream buffer fails in fwrite itself.
        {"full device, big block", "/dev/full", big.data(), static_cast<std::uint32_t>(big.size()),
         "fwrite '1048576' len value to '/dev/full' failed " + errno_part(ENOSPC)},
        // A small block waits in the buffer; the failure shows when the file is closed.
        {"full device, small block", "/dev/full", "abc", 3,
         "fclose '/dev/full' failed " + errno_part(ENOSPC)},
    };
    for (const Case& c : cases) {
        // A null value with a nonzero length is refused before any file is opened; the check below
        // confirms that never.bin was not created.
        EXPECT_EQ(ovkfile::write(c.path, c.value, c.len), -1) << c.what;
        EXPECT_TRUE(logged(k_write, {c.message})) << c.what;
        clear_queue();
    }
    // Confirms the "no value" case left no file behind.
    EXPECT_FALSE(fs::exists(dir / "never.bin"));
}

TEST_F(Ovkfile, LoadsALibraryAndFindsAFunction) {
    // The maths library this program already uses, by the absolute path the loader found it at.
    double (*cosine)(double) = &::cos;
    Dl_info info{};
    // dladdr reports which loaded object holds cos, which gives this machine's path to the maths
    // library.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(cosine), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string libm = info.dli_fname;
    // load_lib refuses paths that are not absolute, so a relative answer from dladdr skips the
    // test instead of failing it.
    if (libm.empty() || libm.front() != '/') GTEST_SKIP() << "cos lives in " << libm;

    void* lib = ovkfile::load_lib(libm);
    ASSERT_NE(lib, nullptr) << libm;
    auto* fn = reinterpret_cast<double (*)(double)>(ovkfile::load_libapi(lib, "cos"));
    ASSERT_NE(fn, nullptr);
    // cos(0.0) is exactly 1.0, so exact equality proves the pointer reached the real function.
    EXPECT_EQ(fn(0.0), 1.0);
    EXPECT_TRUE(queued().empty());

    // An unknown symbol returns null and logs a message that starts with "failed <".
    EXPECT_EQ(ovkfile::load_libapi(lib, "no_such_function_zandrel"), nullptr);
    EXPECT_TRUE(logged(k_load_libapi, {"GetProcAddress 'no_such_function_zandrel' failed <..."}));
    clear_queue();
    // A null handle returns null and logs EINVAL in its message.
    EXPECT_EQ(ovkfile::load_libapi(nullptr, "cos"), nullptr);
    EXPECT_TRUE(logged(k_load_libapi, {"GetProcAddress 'cos' failed " + errno_part(EINVAL)}));
    ::dlclose(lib);
}

TEST_F(Ovkfile, LoadLibRefusesRelativeAndBadFiles) {
    const fs::path text = dir / "not_a_library.so";
    // A file with a .so name but text contents, so the loader itself rejects it.
    std::ofstream(text) << "plain text";
    const std::string missing = (dir / "missing.so").string();
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        // The loader would find these along its search path; only absolute paths are loaded.
        {"libm.so.6", "LoadLibrary file 'libm.so.6' refused: not an absolute path"},
        {"./libm.so.6", "LoadLibrary file './libm.so.6' refused: not an absolute path"},
        {"", "LoadLibrary file '' refused: not an absolute path"},
        {missing, "LoadLibrary file '" + missing + "' failed <..."},
        {text.string(), "LoadLibrary file '" + text.string() + "' failed <..."},
    };
    // Relative and empty names are refused before the loader runs. The missing file and the text
    // file get past that check and fail inside the loader.
    for (const Case& c : cases) {
        EXPECT_EQ(ovkfile::load_lib(c.file), nullptr) << c.file;
        EXPECT_TRUE(logged(k_load_lib, {c.message})) << c.file;
        clear_queue();
    }
}
