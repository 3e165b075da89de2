// The small Python HTTP origin: start, the port it reports, and its URLs.
#include "support/http_origin.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace zandrel_test {

namespace {

// Bounds how long start() waits for the script's port line.
constexpr auto k_start_timeout = std::chrono::seconds(20);

}  // namespace

http_origin::http_origin() : http_origin(options{}) {}

http_origin::http_origin(options opts) : m_opts(std::move(opts)) {}

// Stopping here keeps a test that fails early from leaving the Python process running.
http_origin::~http_origin() {
    stop();
}

::testing::AssertionResult http_origin::start() {
    if (m_process) return ::testing::AssertionFailure() << "origin already started";
    if (!m_dir.ok())
        return ::testing::AssertionFailure() << "cannot make a temporary directory for the origin";
    process_runner::options o;
    o.argv = {"/usr/bin/python3", std::string(ZANDREL_SOURCE_DIR) + "/tests/support/http_origin.py"};
    if (!m_opts.cert_file.empty())
        o.argv.insert(o.argv.end(), {"--cert", m_opts.cert_file, "--key", m_opts.key_file});
    if (m_opts.ipv6) o.argv.push_back("--ipv6");
    o.stdout_path = m_dir.file("origin.stdout");
    o.stderr_path = m_dir.file("origin.stderr");
    auto process = std::make_unique<process_runner>(o);
    // The process stays local until its port is known, so m_process is set only for an origin that
    // reported a port, and a failed start() leaves start() callable again.
    if (auto started = process->start(); !started) return started;
    // The script binds a port from the system and names it on its first line.
    const auto deadline = std::chrono::steady_clock::now() + k_start_timeout;
    // The loop also ends when the script exits, so a crash is reported at once instead of after
    // the full 20 s.
    while (m_port == 0 && std::chrono::steady_clock::now() < deadline && process->running()) {
        const std::string out = process->read_stdout();
        // The whole line with its newline is required, so a partial write such as "listening 43"
        // is not read as port 43. "listening 43817\n" gives substr(10) "43817\n", which stoul
        // reads as 43817.
        if (out.starts_with("listening ") && out.ends_with("\n")) {
            m_port = static_cast<std::uint16_t>(std::stoul(out.substr(10)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (m_port == 0) {
        // The process is stopped before its status and the first 4096 bytes of error output go
        // into the message.
        process->stop();
        return ::testing::AssertionFailure() << "the origin did not start (" << process->status_text()
                                             << "): " << process->read_stderr(4096);
    }
    m_process = std::move(process);
    return ::testing::AssertionSuccess();
}

void http_origin::stop() {
    if (m_process) {
        m_process->stop();
        // Resetting makes a repeated stop() do nothing.
        m_process.reset();
    }
}

std::string http_origin::url(const std::string& path, const std::string& host) const {
    // The scheme follows cert_file alone; before a successful start() the port part is 0.
    const char* scheme = m_opts.cert_file.empty() ? "http" : "https";
    return std::string(scheme) + "://" + host + ":" + std::to_string(m_port) + path;
}

std::string http_origin::lines(int n) {
    std::string body;
    char line[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof(line), "line %06d\n", i);
        body += line;
    }
    return body;
}

}  // namespace zandrel_test
