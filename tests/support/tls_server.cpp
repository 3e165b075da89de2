// openssl s_server on a free loopback port, with the options the test chose.
#include "support/tls_server.h"

#include <chrono>
#include <vector>

namespace zandrel_test {

::testing::AssertionResult tls_server::start() {
    // start_on_free_port calls this lambda with a candidate port to build the s_server command for
    // it, and is handed m_port and m_process as well.
    return process_runner::start_on_free_port(
        [this](std::uint16_t port) {
            process_runner::options o;
            // With no www_dir, -www answers every request with the status page; otherwise -WWW
            // serves files looked up from the working directory set below.
            o.argv = {"/usr/bin/openssl",
                      "s_server",
                      "-accept",
                      "127.0.0.1:" + std::to_string(port),
                      "-cert",
                      m_opts.cert,
                      "-key",
                      m_opts.key,
                      m_opts.version,
                      m_opts.www_dir.empty() ? "-www" : "-WWW"};
            if (m_opts.extension_debug) o.argv.push_back("-tlsextdebug");
            // The braced list appends both tokens in order, keeping the flag next to its file.
            if (!m_opts.chain.empty()) o.argv.insert(o.argv.end(), {"-cert_chain", m_opts.chain});
            if (!m_opts.client_ca.empty()) {
                // -msg shows the size of the certificate message the client sends.
                o.argv.insert(o.argv.end(),
                              {"-Verify", "1", "-verify_return_error", "-CAfile", m_opts.client_ca, "-msg"});
            }
            // Makes -WWW resolve request paths inside www_dir.
            o.cwd = m_opts.www_dir;
            o.stdout_path = m_dir.file("s_server.out");
            o.stderr_path = m_dir.file("s_server.err");
            o.stop_grace = std::chrono::milliseconds(2000);
            return o;
        },
        m_port, m_process);
}

std::string tls_server::output() const {
    // Stdout comes first, then stderr, so lines from the two streams are not in time order; an
    // empty string is returned before start.
    return m_process ? m_process->read_stdout() + m_process->read_stderr() : std::string();
}

void tls_server::stop() {
    // Does nothing if start never made a process.
    if (m_process) m_process->stop();
}

}  // namespace zandrel_test
