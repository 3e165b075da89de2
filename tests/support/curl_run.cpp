// One run of /usr/bin/curl with the test's arguments: its standard output, error output and exit code,
// bounded by a time-out; several runs may be in flight at once.
#include "support/curl_run.h"

namespace zandrel_test {

curl_run::curl_run(std::vector<std::string> args, std::chrono::milliseconds timeout)
    : m_args(std::move(args)), m_timeout(timeout) {}

curl_run::~curl_run() = default;

::testing::AssertionResult curl_run::start() {
    // A second start() is refused, so each object's process, deadline and output files belong to a
    // single curl invocation.
    if (m_process) return ::testing::AssertionFailure() << "curl already started";
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a temporary directory for curl";
    process_runner::options o;
    // -q must come first: it keeps curl from reading a configuration file.
    o.argv = {program, "-q"};
    o.argv.insert(o.argv.end(), m_args.begin(), m_args.end());
    // Clearing the proxy variables and CURL_HOME leaves the route to the test's own arguments,
    // whatever the surrounding environment exports.
    o.env_unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "CURL_HOME"};
    // Each run writes into its own temporary directory, so runs in flight at the same time never
    // share output files.
    o.stdout_path = m_dir.file("stdout");
    o.stderr_path = m_dir.file("stderr");
    o.stop_grace = std::chrono::milliseconds(1000);
    m_process = std::make_unique<process_runner>(o);
    // The deadline is fixed at start, so time spent between start() and wait() counts against the
    // time-out.
    m_deadline = std::chrono::steady_clock::now() + m_timeout;
    return m_process->start();
}

bool curl_run::wait() {
    if (!m_process) return false;
    // E.g. a 120000 ms time-out and wait() called 500 ms after start() leaves 119500 ms; called
    // after the deadline, the negative rest is clamped to 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (!m_process->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
        m_timed_out = true;
        m_process->stop();
    }
    // The exit code and both outputs are taken after a time-out stop too, so run() can show what
    // curl wrote before it was stopped.
    m_exit_code = m_process->exit_code();
    m_out = m_process->read_stdout();
    m_err = m_process->read_stderr();
    // True only without a time-out and when the process ended by exiting rather than by a signal.
    return !m_timed_out && m_process->exited();
}

::testing::AssertionResult curl_run::run() {
    if (auto started = start(); !started) return started;
    wait();
    if (m_exit_code == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "curl " << command_line() << ": ";
    if (m_timed_out) {
        // A time-out is reported with the limit instead of the process status, which would
        // describe the stop sent by wait().
        failure << "no end within " << m_timeout.count() << " ms";
    } else {
        failure << m_process->status_text();
    }
    return failure << "; error output: " << m_err;
}

// Joined with single spaces and no quoting, without the program path or -q: {"-sS", url} gives
// "-sS <url>".
std::string curl_run::command_line() const {
    std::string line;
    for (const auto& a : m_args) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

}  // namespace zandrel_test
