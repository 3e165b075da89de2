// The crash handler in a program that crashes: the dump file in the current directory (or the state
// directory when the current one is gone) with signal, fault address, thread id, backtrace and maps; the
// one line on standard error naming it; and the process ending by the signal itself.
#include "platform/crash_handler.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::process_runner;
using zandrel_test::test_file;

// Collects the full paths of the files named zandrel_*.dmp in dir; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> dump_files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.starts_with("zandrel_") && name.ends_with(".dmp")) out.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    return out;
}

// Each test gets a fresh run directory and a separate directory holding the probe's stdout, stderr
// and state files.
class CrashHandler : public ::testing::Test {
  protected:
    // Runs the probe in its own directory with its own state directory and waits for its end.
    std::unique_ptr<process_runner> crash(const std::vector<std::string>& args, bool wait = true,
                                          const std::string& cwd = {}) {
        process_runner::options opts;
        opts.argv = {ZANDREL_CRASH_PROBE};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        // An empty cwd means the fixture's dir, where dump_files later looks.
        opts.cwd = cwd.empty() ? dir.path() : cwd;
        // Pointing XDG_STATE_HOME at a path under out keeps any fallback dump out of the user's
        // own state directory.
        opts.env_set = {{"XDG_STATE_HOME", state}};
        opts.stdout_path = out.file("stdout");
        opts.stderr_path = out.file("stderr");
        auto p = std::make_unique<process_runner>(opts);
        EXPECT_TRUE(p->start());
        // With wait false the probe is returned still running, so the caller can talk to it or
        // signal it.
        if (wait) {
            EXPECT_TRUE(p->wait_for(60s));
        }
        return p;
    }

    zandrel_test::temp_dir dir{"zandrel-crash"};
    zandrel_test::temp_dir out{"zandrel-crash-out"};
    // crash reads state at call time, so a test may reassign it before starting the probe.
    std::string state = out.file("state");
};

TEST_F(CrashHandler, EachFatalSignalWritesADumpAndNamesIt) {
    const struct {
        const char* how;
        int sig;
        const char* label;
        const char* in_dump;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", "signal: 11 (SIGSEGV)\nsignal code: 1\nfault address: 0x10\n"},
        {"abort", SIGABRT, "SIGABRT", "signal: 6 (SIGABRT)\nsignal code: -6\n"},  // SI_TKILL
        {"ill", SIGILL, "SIGILL", "signal: 4 (SIGILL)\nsignal code: -6\n"},
        {"fpe", SIGFPE, "SIGFPE", "signal: 8 (SIGFPE)\nsignal code: -6\n"},
        {"terminate", SIGABRT, "std::terminate", "reason: uncaught exception: probe gave up\n"},
    };
    // Each case runs in its own run_dir, so exactly one dump is expected per case instead of one
    // more each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Taken before the probe starts, so it bounds the dump's time stamp from below.
        const std::time_t before = std::time(nullptr);
        zandrel_test::temp_dir run_dir{"zandrel-crash"};
        auto p = crash({c.how}, true, run_dir.path());
        EXPECT_EQ(p->term_signal(), c.sig) << p->status_text() << "\n" << p->read_stderr();
        const std::vector<std::string> dumps = dump_files(run_dir.path());
        ASSERT_EQ(dumps.size(), 1u) << p->read_stderr();
        EXPECT_EQ(p->read_stderr(), "zandrel: crashed (" + std::string(c.label) +
                                        "), crash dump written to " + dumps.front() + "\n");
        // The file name alone, without directory and slash, compares as text against dump_name at
        // both bounds because the stamp is a fixed-width year-to-second digit string.
        const std::string name = dumps.front().substr(run_dir.path().size() + 1);
        EXPECT_GE(name, ovkplatform::crash_handler::dump_name(before));
        // The dump reads the precise clock; time() reads a coarse one that may still be in the last second.
        EXPECT_LE(name, ovkplatform::crash_handler::dump_name(
                            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
        const std::string dump = test_file::read(dumps.front());
        EXPECT_TRUE(dump.starts_with("zandrel crash dump\nversion: ")) << dump.substr(0, 200);
        EXPECT_NE(dump.find(c.in_dump), std::string::npos) << dump.substr(0, 400);
        // The probe crashes on its main thread, whose thread id equals the process id.
        EXPECT_NE(dump.find("\nthread id: " + std::to_string(p->pid()) + "\n"), std::string::npos);
        EXPECT_NE(dump.find("\nbacktrace:\n  0x"), std::string::npos);
        EXPECT_NE(dump.find("zandrel_crash_probe"), std::string::npos) << "the maps name the program";
    }
}

TEST_F(CrashHandler, SignalSentFromOutsideWritesTheDump) {
    auto p = crash({"wait"}, false);
    // Polls for up to 600 × 50 ms = 30 s and stops early if the probe exits, so the signal arrives
    // only after the probe reports ready.
    for (int i = 0; i < 600 && p->read_stdout() != "ready\n" && p->running(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(p->read_stdout(), "ready\n");
    p->signal(SIGSEGV);
    ASSERT_TRUE(p->wait_for(60s));
    EXPECT_EQ(p->term_signal(), SIGSEGV);
    const std::vector<std::string> dumps = dump_files(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(p->read_stderr().find("crash dump written to " + dumps.front()), std::string::npos);
    const std::string dump = test_file::read(dumps.front());
    EXPECT_NE(dump.find("signal code: 0\n"), std::string::npos) << "SI_USER";
    EXPECT_EQ(dump.find("fault address"), std::string::npos) << "a sent signal has no fault address";
}

TEST_F(CrashHandler, GoneCurrentDirectoryFallsBackToTheStateDirectory) {
    // With the run directory gone the dump has to land under state/zandrel.
    auto p = crash({"segv", "--cwd-gone"});
    EXPECT_EQ(p->term_signal(), SIGSEGV);
    const std::vector<std::string> dumps = dump_files(state + "/zandrel");
    ASSERT_EQ(dumps.size(), 1u) << p->read_stderr();
    EXPECT_EQ(p->read_stderr(), "zandrel: crashed (SIGSEGV), crash dump written to " + dumps.front() + "\n");
    EXPECT_NE(test_file::read(dumps.front()).find("fault address: 0x10\n"), std::string::npos);
}

TEST_F(CrashHandler, NowhereToWriteSaysSo) {
    // The state directory cannot be made below a regular file.
    ASSERT_TRUE(test_file::write(out.file("file"), "x"));
    // A path below a regular file cannot be created, so both the current directory and the state
    // directory fail.
    state = out.file("file") + "/state";
    auto p = crash({"segv", "--cwd-gone"});
    EXPECT_EQ(p->term_signal(), SIGSEGV);
    // Even with no dump the single stderr line is written and the process still ends by SIGSEGV.
    EXPECT_EQ(p->read_stderr(), "zandrel: crashed (SIGSEGV), no crash dump could be written\n");
}

TEST(CrashHandlerName, DumpNameIsTheLocalTimeStamp) {
    const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    std::tm local{};
    // Computing the expected name from the same local time keeps the test independent of the
    // machine's time zone.
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    char expected[64];
    std::strftime(expected, sizeof expected, "zandrel_%Y%m%d%H%M%S.dmp", &local);
    EXPECT_EQ(ovkplatform::crash_handler::dump_name(t), expected);
}

}  // namespace
