// Real peers of the HTTP transport tests.
#include "http_peers.h"

#include <chrono>
#include <cstdio>

#include "support/loopback.h"

namespace nettest {

using namespace std::chrono_literals;
using zandrel_test::loopback;
using zandrel_test::process_runner;

namespace {

const char* origin_script = R"PY(
import socket, sys, threading
SIZES = [1, 10, 100, 1000, 4000, 13]
def body(n):
    return b''.join(b'line %06d\n' % i for i in range(n))
def handle(c):
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            d = c.recv(65536)
            if not d:
                return
            data += d
        path = data.split(b' ', 2)[1].decode()
        if path.startswith('/silent'):
            while c.recv(65536):
                pass
            return
        if path.startswith('/chunked'):
            b = body(int(path.split('=')[1]))
            c.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n')
            i = k = 0
            while i < len(b):
                part = b[i:i + SIZES[k % len(SIZES)]]
                i += len(part)
                k += 1
                c.sendall(b'%x;ext=1\r\n' % len(part) + part + b'\r\n')
            c.sendall(b'0\r\n\r\n')
        else:
            c.sendall(b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n')
        c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass
    except OSError:
        pass
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

}  // namespace

std::string python_origin::chunked_body(int n) {
    std::string body;
    char line[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof(line), "line %06d\n", i);
        body += line;
    }
    return body;
}

::testing::AssertionResult python_origin::start() {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "no free port for the origin";
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = loopback::free_port();
        if (m_port == 0) continue;
        process_runner::options o;
        o.argv = {"/usr/bin/python3", "-c", origin_script, std::to_string(m_port)};
        o.stderr_path = m_dir.file("origin.err");
        o.stop_grace = 2000ms;
        m_process = std::make_unique<process_runner>(o);
        if (auto started = m_process->start(); !started) return started;
        result = m_process->wait_listening(m_port, 20000ms);
        if (result) return result;
        m_process.reset();
    }
    return result;
}

::testing::AssertionResult tls_server::start() {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "no free port for s_server";
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = loopback::free_port();
        if (m_port == 0) continue;
        process_runner::options o;
        o.argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port), "-cert",
                  m_cert,             "-key",     m_key, "-tls1_2", "-www"};
        if (m_extension_debug) o.argv.push_back("-tlsextdebug");
        if (!m_client_ca.empty()) {
            // -msg shows the size of the certificate message the client sends.
            o.argv.insert(o.argv.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", m_client_ca, "-msg"});
        }
        o.stdout_path = m_dir.file("s_server.out");
        o.stderr_path = m_dir.file("s_server.err");
        o.stop_grace = 2000ms;
        m_process = std::make_unique<process_runner>(o);
        if (auto started = m_process->start(); !started) return started;
        result = m_process->wait_listening(m_port, 20000ms);
        if (result) return result;
        m_process.reset();
    }
    return result;
}

std::string tls_server::output() const {
    return m_process ? m_process->read_stdout() + m_process->read_stderr() : std::string();
}

void tls_server::stop() {
    if (m_process) m_process->stop();
}

}  // namespace nettest
