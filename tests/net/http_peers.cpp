// Real peers of the HTTP transport tests.
#include "http_peers.h"

#include <chrono>
#include <cstdio>

namespace nettest {

using namespace std::chrono_literals;
using zandrel_test::process_runner;

namespace {

// The origin's behaviour by path: /silent reads until the client closes and never answers;
// /chunked...=N sends body(N) in chunks whose sizes cycle through SIZES, each with an extension;
// /redirect answers 302 with a 9-byte body; anything else answers 204. Every answering path then
// shuts its write side and drains until the client closes, each connection in a thread of its own.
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

::testing::AssertionResult python_origin::start() {
    return process_runner::start_on_free_port(
        [this](std::uint16_t port) {
            process_runner::options o;
            o.argv = {"/usr/bin/python3", "-c", origin_script, std::to_string(port)};
            o.stdout_path = m_dir.file("origin.out");
            o.stderr_path = m_dir.file("origin.err");
            o.stop_grace = 2000ms;
            return o;
        },
        m_port, m_process);
}

}  // namespace nettest
