// A tinyproxy HTTP proxy for tests and benchmarks: a generated configuration in a private directory, a free
// loopback port, its log beside it, and a bounded wait until the port accepts connections.
#include "support/tinyproxy_server.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/loopback.h"
#include "support/test_file.h"

namespace zandrel_test {
namespace {

// Only a failure that looks like a port clash is retried, up to this many attempts in total.
constexpr int k_start_attempts = 5;
constexpr auto k_listen_timeout = std::chrono::seconds(20);

}  // namespace

tinyproxy_server::tinyproxy_server() : tinyproxy_server(options{}) {}

tinyproxy_server::tinyproxy_server(options opts) : m_opts(std::move(opts)) {}

tinyproxy_server::~tinyproxy_server() {
    stop();
}

::testing::AssertionResult tinyproxy_server::start() {
    if (m_process) return ::testing::AssertionFailure() << "tinyproxy already started";
    if (!m_dir.ok())
        return ::testing::AssertionFailure() << "cannot make a temporary directory for tinyproxy";
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    // free_port's port can be taken by someone else before tinyproxy binds it, so a clash is
    // retried with a new port. Any other failure returns at once, and after the last clash its
    // failure is returned.
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        bool clash = false;
        result = _start_once(clash);
        if (result || !clash) break;
    }
    return result;
}

::testing::AssertionResult tinyproxy_server::_start_once(bool& port_clash) {
    port_clash = false;
    // Each attempt takes a fresh port and rewrites the configuration with it.
    m_port = loopback::free_port();
    if (m_port == 0) return ::testing::AssertionFailure() << "no free loopback port for tinyproxy";
    if (!test_file::write(m_dir.file("tinyproxy.conf"), _config())) {
        return ::testing::AssertionFailure() << "cannot write " << m_dir.file("tinyproxy.conf");
    }
    std::error_code ec;
    // Removing the old log means that the clash check and log() see only this attempt's output.
    std::filesystem::remove(m_dir.file("tinyproxy.log"), ec);

    process_runner::options o;
    o.argv = {program, "-d", "-c", m_dir.file("tinyproxy.conf")};
    o.cwd = m_dir.path();
    o.stdout_path = m_dir.file("tinyproxy.stdout");
    o.stderr_path = m_dir.file("tinyproxy.stderr");
    auto process = std::make_unique<process_runner>(o);
    if (auto started = process->start(); !started) return started;
    // Success means the port accepts connections within k_listen_timeout. Only then is the process
    // kept in m_process.
    auto listening = process->wait_listening(m_port, k_listen_timeout);
    if (!listening) {
        process->stop();
        // The log and stderr are searched for tinyproxy's bind-failure messages to decide whether
        // another port is worth trying.
        const std::string text = log() + process->read_stderr();
        port_clash = text.find("Address already in use") != std::string::npos ||
                     text.find("Could not create listening sockets") != std::string::npos;
        return listening << "; tinyproxy log: " << text;
    }
    m_process = std::move(process);
    return ::testing::AssertionSuccess();
}

// This is safe to call repeatedly, and the destructor calls it. After it, start can run again.
void tinyproxy_server::stop() {
    if (m_process) {
        m_process->stop();
        m_process.reset();
    }
}

// Listen and the two Allow lines restrict tinyproxy to loopback. There is one ConnectPort line per
// listed port, and an Upstream line only when upstream is set.
std::string tinyproxy_server::_config() const {
    std::ostringstream c;
    c << "Port " << m_port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 600\n"
      << "MaxClients " << m_opts.max_clients << "\n"
      << "LogFile \"" << m_dir.file("tinyproxy.log") << "\"\n"
      << "LogLevel " << m_opts.log_level << "\n"
      << "PidFile \"" << m_dir.file("tinyproxy.pid") << "\"\n"
      << "Allow 127.0.0.1\n"
      << "Allow ::1\n";
    for (const std::uint16_t p : m_opts.connect_ports) c << "ConnectPort " << p << "\n";
    if (!m_opts.upstream.empty()) c << "Upstream http " << m_opts.upstream << "\n";
    return c.str();
}

std::string tinyproxy_server::authority() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string tinyproxy_server::proxy_url() const {
    return "http://" + authority();
}

// Empty when the log cannot be read.
std::string tinyproxy_server::log() const {
    return test_file::read(m_dir.file("tinyproxy.log"));
}

std::string tinyproxy_server::config_text() const {
    return test_file::read(m_dir.file("tinyproxy.conf"));
}

}  // namespace zandrel_test
