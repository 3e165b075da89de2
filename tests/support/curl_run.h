// One run of /usr/bin/curl with the test's arguments: its standard output, error output and exit code,
// bounded by a time-out; several runs may be in flight at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

class curl_run {
  public:
    static constexpr const char* program = "/usr/bin/curl";

    // args follow curl's own options, e.g. {"-sS", "-x", proxy, url} or {"-sS", "-p", "-x", proxy,
    // "--cacert", ca, "-o", file, url}. curl reads no ~/.curlrc and no proxy variables of the
    // environment: only the arguments decide the route.
    explicit curl_run(std::vector<std::string> args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));
    curl_run(const curl_run&) = delete;
    curl_run& operator=(const curl_run&) = delete;
    // Kills a run still in flight.
    ~curl_run();

    // Starts curl and returns at once.
    ::testing::AssertionResult start();
    // Waits for the end of a started run, killing it at the time-out; true when curl ended by itself.
    bool wait();
    // start() and wait(); succeeds when curl exits with 0, else the message names the arguments, the
    // exit status and curl's error output.
    ::testing::AssertionResult run();

    // curl's exit code; -1 before the end, after a time-out or when killed.
    int exit_code() const { return m_exit_code; }
    bool timed_out() const { return m_timed_out; }
    // What curl wrote to its standard output and error output (filled by wait()).
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    // The arguments as one line, for messages.
    std::string command_line() const;

  private:
    std::vector<std::string> m_args;
    std::chrono::milliseconds m_timeout;
    temp_dir m_dir{"zandrel-curl"};
    std::unique_ptr<process_runner> m_process;
    std::chrono::steady_clock::time_point m_deadline;
    int m_exit_code = -1;
    bool m_timed_out = false;
    std::string m_out;
    std::string m_err;
};

}  // namespace zandrel_test
