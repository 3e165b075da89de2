// Real peers of the HTTP transport tests.
#include "http_peers.h"

#include <chrono>
#include <cstdio>

#include "support/loopback.h"
#include "support/test_file.h"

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
        elif path.startswith('/redirect'):
            c.sendall(b'HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/elsewhere\r\nContent-Length: 9\r\n\r\nelsewhere')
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

namespace {

// Starts the program that argv_for(port) names on a free port and waits until it listens; another port is
// tried when someone else took the first.
template <class ArgvFor>
::testing::AssertionResult _start_on_free_port(const zandrel_test::temp_dir& dir, const std::string& name,
                                               ArgvFor argv_for, std::uint16_t& port,
                                               std::unique_ptr<process_runner>& process) {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "no free port for " << name;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = loopback::free_port();
        if (port == 0) continue;
        process_runner::options o;
        o.argv = argv_for(port);
        o.stdout_path = dir.file(name + ".out");
        o.stderr_path = dir.file(name + ".err");
        o.stop_grace = 2000ms;
        process = std::make_unique<process_runner>(o);
        if (auto started = process->start(); !started) return started;
        result = process->wait_listening(port, 20000ms);
        if (result) return result;
        process.reset();
    }
    return result;
}

}  // namespace

::testing::AssertionResult python_origin::start() {
    return _start_on_free_port(
        m_dir, "origin",
        [](std::uint16_t port) {
            return std::vector<std::string>{"/usr/bin/python3", "-c", origin_script, std::to_string(port)};
        },
        m_port, m_process);
}

::testing::AssertionResult tls_server::start() {
    return _start_on_free_port(
        m_dir, "s_server",
        [this](std::uint16_t port) {
            std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                             "127.0.0.1:" + std::to_string(port), "-cert", m_cert, "-key", m_key,
                                             "-tls1_2", "-www"};
            if (m_extension_debug) argv.push_back("-tlsextdebug");
            if (!m_chain.empty()) argv.insert(argv.end(), {"-cert_chain", m_chain});
            if (!m_client_ca.empty()) {
                // -msg shows the size of the certificate message the client sends.
                argv.insert(argv.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", m_client_ca, "-msg"});
            }
            return argv;
        },
        m_port, m_process);
}

namespace {

::testing::AssertionResult _openssl(const std::string& dir, std::vector<std::string> args) {
    process_runner::options o;
    o.argv = {"/usr/bin/openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.stderr_path = dir + "/openssl.err";
    process_runner openssl(o);
    if (auto started = openssl.start(); !started) return started;
    if (!openssl.wait_for(60s) || openssl.exit_code() != 0) {
        return ::testing::AssertionFailure() << "openssl " << args[0] << ": " << openssl.read_stderr(2048);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult make_chain(const std::string& dir) {
    using zandrel_test::test_file;
    if (!test_file::write(dir + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n") ||
        !test_file::write(dir + "/leaf.ext", "subjectAltName=IP:127.0.0.1\n")) {
        return ::testing::AssertionFailure() << "cannot write the extension files";
    }
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test root", "-keyout",
         "root.key", "-out", "root.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test intermediate", "-keyout", "int.key", "-out",
         "int.csr"},
        {"x509", "-req", "-in", "int.csr", "-CA", "root.crt", "-CAkey", "root.key", "-set_serial", "2", "-days", "2",
         "-extfile", "ca.ext", "-out", "int.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test leaf", "-keyout", "leaf.key", "-out", "leaf.csr"},
        {"x509", "-req", "-in", "leaf.csr", "-CA", "int.crt", "-CAkey", "int.key", "-set_serial", "3", "-days", "2",
         "-extfile", "leaf.ext", "-out", "leaf.crt"},
    };
    for (const auto& step : steps) {
        if (auto done = _openssl(dir, step); !done) return done;
    }
    return ::testing::AssertionSuccess();
}

std::string tls_server::output() const {
    return m_process ? m_process->read_stdout() + m_process->read_stderr() : std::string();
}

void tls_server::stop() {
    if (m_process) m_process->stop();
}

}  // namespace nettest
