// One child program started with its own arguments, environment changes and output files, waited for with
// bounded waits, and ended (SIGTERM, then SIGKILL) when the runner goes away.
#include "support/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "support/loopback.h"

// The caller's environment is read through this at start(), so the child inherits it apart from
// the listed changes.
extern char** environ;

namespace zandrel_test {
namespace {

// Wraps the child so that it gets SIGKILL when its parent thread ends; setpriv execs the program in
// place, so the pid stays the child's.
constexpr const char* k_setpriv = "/usr/bin/setpriv";

// Reads the whole file, then keeps only its last tail bytes: a 10-byte file with tail 4 loses its
// first 6. An empty path (output discarded) gives an empty string, and so does a file that cannot
// be opened, since the stream then yields nothing.
std::string read_tail(const std::string& path, std::size_t tail) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.size() > tail) data.erase(0, data.size() - tail);
    return data;
}

// The pointers point into texts, so texts must outlive the result and must not be changed
// meanwhile. The closing nullptr ends the list as posix_spawn requires for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

process_runner::process_runner(options opts) : m_opts(std::move(opts)) {}

// The child is stopped, or killed after stop_grace, before the runner goes away.
process_runner::~process_runner() {
    stop();
}

::testing::AssertionResult process_runner::start() {
    // m_pid stays set after the child ends, so a runner spawns at most one child in its life.
    if (m_pid > 0) return ::testing::AssertionFailure() << "process already started";
    if (m_opts.argv.empty()) return ::testing::AssertionFailure() << "no program given";

    std::vector<std::string> args;
    // Without an executable setpriv the program runs directly, without the death signal. With it,
    // args[0] is setpriv's path, and that path is what gets spawned.
    if (m_opts.die_with_parent && ::access(k_setpriv, X_OK) == 0) {
        args = {k_setpriv, "--pdeathsig", "KILL", "--"};
    }
    args.insert(args.end(), m_opts.argv.begin(), m_opts.argv.end());

    // Entries without '=' are dropped. Removals run before additions, so a name that is in both
    // lists ends up set. The ordered map hands the child its variables sorted by name.
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : m_opts.env_unset) env.erase(name);
    for (const auto& [name, value] : m_opts.env_set) env[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input, output and error are opened in the child; the output files are truncated at
    // each start.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1,
                                     m_opts.stdout_path.empty() ? "/dev/null" : m_opts.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     m_opts.stderr_path.empty() ? "/dev/null" : m_opts.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sockets and files of the test program (listeners above all) must not stay open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!m_opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, m_opts.cwd.c_str());

    // The test program ignores SIGPIPE and may block signals in threads; the child starts with defaults.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 makes the child leader of a new group whose id is its pid; stop() relies on that
    // when it signals -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    auto argv = c_strings(args);
    auto envp = c_strings(env_texts);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path.
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        return ::testing::AssertionFailure()
               << "cannot start " << m_opts.argv[0] << ": " << std::strerror(rc);
    }
    // The state of a finished child is reset, so exited() and status_text() speak of this child.
    m_pid = pid;
    m_reaped = false;
    m_status = 0;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult process_runner::start_on_free_port(
    const std::function<options(std::uint16_t)>& options_for, std::uint16_t& port,
    std::unique_ptr<process_runner>& process) {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "no free port";
    // An attempt whose free_port() gives 0 still counts toward the five. A spawn failure returns
    // at once, since no new port would help. A child that never listens is destroyed, which stops
    // it, and a new port is tried. After five failures port is 0 and the last failure is returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = loopback::free_port();
        if (port == 0) continue;
        process = std::make_unique<process_runner>(options_for(port));
        if (auto started = process->start(); !started) return started;
        result = process->wait_listening(port, std::chrono::milliseconds(20000));
        if (result) return result;
        process.reset();
    }
    port = 0;
    return result;
}

::testing::AssertionResult process_runner::wait_listening(std::uint16_t port,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& address) {
    // Pauses grow 2, 4, 8, 16, 32 ms, then stay at 50 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        if (!running()) {
            return ::testing::AssertionFailure()
                   << m_opts.argv[0] << " ended (" << status_text() << ") before listening on port " << port
                   << "; error output: " << read_stderr(4096);
        }
        if (loopback::listening_by(m_pid, port) &&
            loopback::accepts(port, std::chrono::milliseconds(1000), address))
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << m_opts.argv[0] << " does not accept connections on " << address << " port " << port
                   << " after " << timeout.count() << " ms; error output: " << read_stderr(4096);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// True when there is nothing left to wait for: never started, already reaped, or reaped now. False
// only when a non-blocking waitpid returns 0, meaning the child still runs.
bool process_runner::_reap(bool block) {
    if (m_pid <= 0) return true;
    if (m_reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_status = status;
        m_reaped = true;
        return true;
    }
    // A status of 0 reads as a normal exit with code 0, so exited() is true and exit_code() is 0
    // after this.
    if (r < 0) {
        // Reaped elsewhere (a SIGCHLD set to ignore): nothing is left to wait for.
        m_status = 0;
        m_reaped = true;
        return true;
    }
    return false;
}

bool process_runner::running() {
    return m_pid > 0 && !_reap(false);
}

// Pauses grow 1, 2, 4 ms and so on up to 20 ms, each cut to the time left, so the wait ends close
// to the deadline.
bool process_runner::wait_for(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!_reap(false)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

void process_runner::signal(int sig) {
    if (running()) ::kill(m_pid, sig);
}

// signal() goes through running(), which may reap a child that has already ended; wait_for then
// returns at once.
void process_runner::stop() {
    if (m_pid <= 0 || m_reaped) return;
    signal(SIGTERM);
    if (wait_for(m_opts.stop_grace)) return;
    // The group also holds whatever the child started (worker processes).
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    // Blocks until the killed child is collected, so no zombie remains and its status is recorded.
    _reap(true);
}

// False until the child has been reaped, even when it has already ended.
bool process_runner::exited() const {
    return m_reaped && WIFEXITED(m_status);
}

int process_runner::exit_code() const {
    return exited() ? WEXITSTATUS(m_status) : -1;
}

int process_runner::term_signal() const {
    return m_reaped && WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
}

std::string process_runner::status_text() const {
    if (m_pid <= 0) return "not started";
    if (!m_reaped) return "running";
    if (WIFEXITED(m_status)) return "exit " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status)) return "signal " + std::to_string(WTERMSIG(m_status));
    // A reaped status that is neither an exit nor a signal.
    return "ended";
}

std::string process_runner::read_stdout(std::size_t tail) const {
    return read_tail(m_opts.stdout_path, tail);
}

std::string process_runner::read_stderr(std::size_t tail) const {
    return read_tail(m_opts.stderr_path, tail);
}

}  // namespace zandrel_test
