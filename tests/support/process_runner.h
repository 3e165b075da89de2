// One child program started with its own arguments, environment changes and output files, waited for with
// bounded waits, and ended (SIGTERM, then SIGKILL) when the runner goes away.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_test {

class process_runner {
  public:
    struct options {
        // argv[0] is the program's absolute path.
        std::vector<std::string> argv;
        // Variables added to or replaced in the caller's environment, and variables removed from it.
        std::vector<std::pair<std::string, std::string>> env_set;
        std::vector<std::string> env_unset;
        // Working directory of the child; empty keeps the caller's.
        std::string cwd;
        // Files that receive the child's standard output and error (created or truncated); empty
        // discards. Standard input is /dev/null.
        std::string stdout_path;
        std::string stderr_path;
        // Time between SIGTERM and SIGKILL when the child is stopped.
        std::chrono::milliseconds stop_grace{5000};
        // The child is killed when the thread that started it ends (also when the test program
        // crashes), so no peer outlives its test.
        bool die_with_parent = true;
    };

    explicit process_runner(options opts);
    // Starts the child that options_for(port) describes on a free loopback port and waits until it listens
    // there; another port is tried (five in all) when someone else took the first. process holds the
    // running child on success.
    static ::testing::AssertionResult start_on_free_port(
        const std::function<options(std::uint16_t)>& options_for, std::uint16_t& port,
        std::unique_ptr<process_runner>& process);
    process_runner(const process_runner&) = delete;
    process_runner& operator=(const process_runner&) = delete;
    ~process_runner();

    // Spawns the child in a process group of its own; fails when it cannot be spawned.
    ::testing::AssertionResult start();
    // Waits, at most timeout, until the child listens on address:port (its own listener, not another
    // program's) and a connection to it completes. Fails at once, with its exit status and the tail of
    // its error output, when the child ends first.
    ::testing::AssertionResult wait_listening(std::uint16_t port, std::chrono::milliseconds timeout,
                                              const std::string& address = "127.0.0.1");

    pid_t pid() const { return m_pid; }
    // Whether the child has been started and has not ended yet (reaps it when it has).
    bool running();
    // Waits at most timeout for the child to end; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // Sends sig to the child while it runs.
    void signal(int sig);
    // Ends the child: SIGTERM, then after stop_grace SIGKILL to its process group; reaps it.
    void stop();

    bool exited() const;      // ended by itself with an exit code
    int exit_code() const;    // that code; -1 when it has not exited so
    int term_signal() const;  // the signal that ended it; 0 when none
    // "not started", "running", "exit <n>" or "signal <n>".
    std::string status_text() const;

    // Contents of the output files (empty when discarded); tail keeps only the last bytes.
    std::string read_stdout(std::size_t tail = SIZE_MAX) const;
    std::string read_stderr(std::size_t tail = SIZE_MAX) const;

    const options& opts() const { return m_opts; }

  private:
    bool _reap(bool block);

    options m_opts;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

}  // namespace zandrel_test
