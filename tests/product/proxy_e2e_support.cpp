// What the proxy's end-to-end tests share: the proxy driver as a child, a never-completing port, a socat
// checksum sink, and HTTP answers taken apart.
#include "product/proxy_e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/descriptor_count.h"
#include "support/loopback.h"
#include "support/test_file.h"

#ifndef ZANDREL_PROXY_DRIVER
#define ZANDREL_PROXY_DRIVER ""
#endif
#ifndef ZANDREL_LOGCAT
#define ZANDREL_LOGCAT ""
#endif

namespace zandrel_test {
namespace {

using namespace std::chrono_literals;

constexpr auto k_start_wait = k_sanitized ? 60s : 20s;
constexpr auto k_stop_wait = k_sanitized ? 60s : 20s;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string tail_of(const std::string& text, std::size_t tail) {
    return text.size() > tail ? "..." + text.substr(text.size() - tail) : text;
}

// A listener on 127.0.0.1 with a kernel-picked port; -1 on failure.
int listen_loopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Starts a non-blocking connect to 127.0.0.1:port and waits up to wait for it to complete; the socket
// (or -1) goes to fd, the result says whether the connection stands.
bool try_connect(std::uint16_t port, std::chrono::milliseconds wait, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

// Starts a server on a free port of a loopback address (argv_for gives its command line for a port) and
// waits until it listens there; another port is tried when the chosen one was taken in between.
::testing::AssertionResult start_on_free_port(
    const std::function<std::vector<std::string>(std::uint16_t)>& argv_for, const std::string& out,
    const std::string& err, std::chrono::milliseconds wait, std::unique_ptr<process_runner>& process,
    std::uint16_t& port, const std::string& address = "127.0.0.1") {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = loopback::free_port(address.find(':') != std::string::npos);
        if (port == 0) return ::testing::AssertionFailure() << "no free loopback port";
        process_runner::options o;
        o.argv = argv_for(port);
        o.stdout_path = out;
        o.stderr_path = err;
        o.stop_grace = 2000ms;
        process = std::make_unique<process_runner>(o);
        if (auto started = process->start(); !started) return started;
        result = process->wait_listening(port, wait, address);
        if (result) return result;
        process.reset();
    }
    return result;
}

// The scripted origin's behaviours, one per mode:
//   abort-after N           reads N bytes, then closes with whatever else arrived unread (a reset)
//   answer-then-half-close  reads a head, answers at once, shuts its sending side down, reads on to the end;
//                           reports "<bytes after the head> <their sha256>"
//   late-answer SECONDS     reads to the end, waits, answers with the sha256 of what it read, closes
//   upgrade-echo            reads a head, answers 101, then echoes every byte until the end
//   flood                   sends without end from the moment it accepts and reads nothing; stops when a send
//                           fails
//   silent                  neither reads nor sends while the connection stands
//   send-then-end N HOW     reads up to an empty line, sends N random bytes, waits until the peer's kernel
//                           has acknowledged every one (its own send queue is empty), then ends by HOW:
//                           "reset" (linger 0) or "close"; reports "<N> <their sha256>"
//   answer-then-end N HOW   the same with "HTTP/1.0 200 OK\r\n\r\n" in front of the N bytes: an answer that
//                           only the end of the connection delimits
//   report-ending           reads a head with a Content-Length L and its body; reports "half" once it has
//                           L/2 bytes of it, then, when the stream ends, "eof N" or "reset N" (N: body bytes
//                           read)
//   record                  answers each request of a kept-alive connection with 200 and its request line
//                           as the body (a newline after it); reports each request line
//   end-before-answer HOW   ends without answering, by HOW: "reset-after-head" (reads a head, then resets),
//                           "close-after-head" (reads a head, then closes), "close-unread" (closes at once,
//                           reading nothing, so that the request meets a reset); reports HOW
//   answer-then-reset L N S reads a head, answers 200 with a Content-Length of L and the first N bytes of
//                           that body, waits until the peer's kernel has acknowledged them and S seconds
//                           more, then resets; reports "reset"
//   answer-early STATUS HOW reads a head (and whatever came with it), answers at once: 413 with an empty
//                           body and "Connection: close", or 401 with a 12-byte body and no such field;
//                           then ends by HOW: "reset" (0.1 s later), "fin" (shuts its sending side down and
//                           reads on to the end) or "stay" (reads on to the end); reports "answered", then
//                           "reset", or "eof N" / "reset N" (N: bytes read after the answer)
//   answer-first HOW        answers 404 with an empty body the moment it accepts, before any request, then
//                           "close" (closes at once, whatever arrived unread) or "fin" (shuts its sending
//                           side down, reads on to the end); reports HOW
//   answer-then-close       reads a head, answers 200 with "Connection: close" (and the body "ok" unless the
//                           request is a HEAD), shuts its sending side down,
//                           reads on until the end or a pause of 0.5 s, then closes; reports the request line
//   answer-unread-on GO     reads exactly the first head and reports "head", waits until the file GO exists,
//                           answers 200 with "Connection: close" and the body "ok", then closes with
//                           whatever else arrived unread (a reset); reports "closed"
//   stall-then-watch WHAT   reads a head ("head") or nothing ("nothing"), reports "stalled", then reads no
//   more
//                           and watches its connection's state: reports "reset" or "eof" when the peer's end
//                           arrives, and closes
//   stray-after-answer KIND reads a head, answers with bytes past the answer's framing in the same write
//                           (KIND "204" or "304" with a body, "length": an answer nobody asked for after a
//                           Content-Length body, "garbage"), then reads on to the end; reports "eof N" or
//                           "reset N" (N: bytes read after the first head)
//   junk-after-answer KIND  reads heads in turn and answers each 200 with the request's path as its body;
//                           the answer to /1 is followed by bytes that cannot begin an answer (KIND
//                           "zero-chunk": a last chunk, "word": a short line, "binary": three bytes,
//                           "blank-lines": empty lines and a word, "hello": a line that begins with H,
//                           "bad-status": a status line without a status, "split-h": "H", then 0.1 s later
//                           "XYZ" and a line end), the first piece in the same write, after which nothing
//                           more is answered; with KIND "split-answer" nothing follows it, and the answer
//                           after it comes in two pieces 0.1 s apart, "H" and the rest. Reads on to the end;
//                           reports the paths it answered, then "eof N" or "reset N" (N: bytes read after
//                           the last head read), or "reset" when a head was cut by a reset
//   answer-in-pieces FIRST  reads a head, sends the first FIRST bytes of a 200 answer with a 10042-byte body
//                           of "x", and the rest 0.3 s later in pieces of 1000 bytes; reports "sent" and
//                           reads on to the end, or "cut" when its connection ended first
constexpr char k_origin_script[] = R"py(
import fcntl, hashlib, os, socket, socketserver, struct, sys, termios, threading, time

port, mode, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

def read_head(s, data=b''):
    while b'\r\n\r\n' not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None, b''
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    return head, rest

def read_to_end(s, digest):
    n = 0
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return n
        digest.update(chunk)
        n += len(chunk)

def content_length(head):
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            return int(value)
    return 0

def unsent(s):
    return struct.unpack('i', fcntl.ioctl(s, termios.TIOCOUTQ, b'\0' * 4))[0]

def send_then_end(s, prefix, size, how):
    head, _ = read_head(s)
    if head is None:
        return
    data = os.urandom(size)
    s.sendall(prefix + data)
    # The end must not overtake a byte: a reset drops whatever the peer has not acknowledged.
    while unsent(s) > 0:
        time.sleep(0.002)
    if how == 'reset':
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
    print(size, hashlib.sha256(data).hexdigest(), flush=True)

def report_ending(s):
    head, body = read_head(s)
    if head is None:
        return
    half, n, reported = content_length(head) // 2, len(body), False
    try:
        while True:
            if n >= half and not reported:
                print('half', flush=True)
                reported = True
            chunk = s.recv(65536)
            if not chunk:
                print('eof', n, flush=True)
                return
            n += len(chunk)
    except ConnectionResetError:
        print('reset', n, flush=True)

def record(s):
    data = b''
    while True:
        head, data = read_head(s, data)
        if head is None:
            return
        length = content_length(head)
        while len(data) < length:
            chunk = s.recv(65536)
            if not chunk:
                return
            data += chunk
        data = data[length:]
        line = head.split(b'\r\n')[0]
        print(line.decode('latin-1'), flush=True)
        s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s\n' % (len(line) + 1, line))

def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()

def end_before_answer(s, how):
    if how != 'close-unread' and read_head(s)[0] is None:
        return
    if how == 'reset-after-head':
        reset(s)
    else:
        s.close()
    print(how, flush=True)

def answer_then_reset(s, length, sent, pause):
    head, _ = read_head(s)
    if head is None:
        return
    s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % length + b'x' * sent)
    while unsent(s) > 0:
        time.sleep(0.002)
    time.sleep(pause)
    reset(s)
    print('reset', flush=True)

def read_on(s):
    n = 0
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return 'eof %d' % n
            n += len(chunk)
    except ConnectionResetError:
        return 'reset %d' % n

def answer_early(s, status, how):
    if read_head(s)[0] is None:
        return
    if status == '413':
        s.sendall(b'HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
    else:
        s.sendall(b'HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized')
    print('answered', flush=True)
    if how == 'reset':
        time.sleep(0.1)
        reset(s)
        print('reset', flush=True)
        return
    if how == 'fin':
        s.shutdown(socket.SHUT_WR)
    # One write for the line and its end: connections end at once in threads of their own.
    print(read_on(s) + '\n', end='', flush=True)

def answer_first(s, how):
    s.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
    if how == 'fin':
        s.shutdown(socket.SHUT_WR)
        read_on(s)
    s.close()
    print(how, flush=True)

def answer_then_close(s):
    head, _ = read_head(s)
    if head is None:
        return
    line = head.split(b'\r\n')[0]
    body = b'' if line.startswith(b'HEAD ') else b'ok'
    s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n' + body)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(0.5)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()
    print(line.decode('latin-1'), flush=True)

# An answer followed by bytes past its framing, in one write, by kind.
STRAY_AFTER = {
    '204': b'HTTP/1.1 204 No Content\r\n\r\nstray body',
    '304': b'HTTP/1.1 304 Not Modified\r\nETag: "1"\r\n\r\nstray body',
    'length': b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra',
    'garbage': b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok\x00\xffgarbage\r\n',
}

def stray_after_answer(s, kind):
    if read_head(s)[0] is None:
        return
    s.sendall(STRAY_AFTER[kind])
    # How the connection ended, and how many bytes came on it after the first request.
    print(read_on(s) + '\n', end='', flush=True)

# Bytes that cannot begin an answer, by kind, in pieces sent 0.1 s apart.
JUNK = {
    'zero-chunk': [b'0\r\n\r\n'],
    'word': [b'junk\r\n'],
    'binary': [b'\x00\x9c\x01'],
    'blank-lines': [b'\r\n\r\nXYZ'],
    'hello': [b'HELLO\r\n'],
    'bad-status': [b'HTTP/1.1 abc\r\n\r\n'],
    'split-h': [b'H', b'XYZ\r\n'],
}

def send_pieces(s, pieces):
    s.sendall(pieces[0])
    for piece in pieces[1:]:
        time.sleep(0.1)
        s.sendall(piece)

def junk_after_answer(s, kind):
    data, answered, split = b'', [], False
    try:
        while True:
            head, data = read_head(s, data)
            if head is None:
                break
            path = head.split(b'\r\n')[0].split(b' ')[1]
            if b'://' in path:
                path = b'/' + path.partition(b'://')[2].partition(b'/')[2]
            answered.append(path.decode('latin-1'))
            answer = b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(path) + path
            if path == b'/1' and kind in JUNK:
                send_pieces(s, [answer + JUNK[kind][0]] + JUNK[kind][1:])
                break
            send_pieces(s, [answer[:1], answer[1:]] if split else [answer])
            split = path == b'/1' and kind == 'split-answer'
        end = read_on(s)
    except OSError:
        end = 'reset'
    print('%s %s\n' % (' '.join(answered), end), end='', flush=True)

def answer_in_pieces(s, first):
    if read_head(s)[0] is None:
        return
    answer = b'HTTP/1.1 200 OK\r\nContent-Length: 10042\r\n\r\n' + b'x' * 10042
    try:
        s.sendall(answer[:first])
        time.sleep(0.3)
        for at in range(first, len(answer), 1000):
            s.sendall(answer[at:at + 1000])
            time.sleep(0.005)
        print('sent', flush=True)
        read_on(s)
    except OSError:
        print('cut', flush=True)

def answer_unread_on(s, go):
    # Only the first head is taken: the bytes behind it stay unread, so that the close resets.
    data = b''
    while b'\r\n\r\n' not in data:
        data = s.recv(65536, socket.MSG_PEEK)
        if not data:
            return
        if b'\r\n\r\n' not in data:
            time.sleep(0.002)
    s.recv(data.index(b'\r\n\r\n') + 4)
    # One write for the line and its end: the connections report at the same moment.
    print('head\n', end='', flush=True)
    while not os.path.exists(go):
        time.sleep(0.002)
    s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok')
    s.close()
    print('closed\n', end='', flush=True)

def stall_then_watch(s, what):
    if what == 'head' and read_head(s)[0] is None:
        return
    # Reading nothing: the first byte is only looked at, so that a connection that brings none (the
    # start's probe) says nothing.
    if what == 'nothing' and not s.recv(1, socket.MSG_PEEK):
        return
    print('stalled', flush=True)
    while True:
        # The first byte of struct tcp_info: the connection's state, read without taking a byte.
        state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
        if state in (7, 8):  # TCP_CLOSE after a reset, TCP_CLOSE_WAIT after an end of stream
            print('reset' if state == 7 else 'eof', flush=True)
            s.close()
            return
        time.sleep(0.02)

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        if mode == 'abort-after':
            left = int(args[0])
            while left > 0:
                chunk = s.recv(min(left, 65536))
                if not chunk:
                    break
                left -= len(chunk)
            s.close()
        elif mode == 'answer-then-half-close':
            head, rest = read_head(s)
            if head is None:
                return
            s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok')
            s.shutdown(socket.SHUT_WR)
            digest = hashlib.sha256(rest)
            n = len(rest) + read_to_end(s, digest)
            print(n, digest.hexdigest(), flush=True)
        elif mode == 'late-answer':
            digest = hashlib.sha256()
            read_to_end(s, digest)
            time.sleep(float(args[0]))
            s.sendall((digest.hexdigest() + '\n').encode())
        elif mode == 'upgrade-echo':
            head, data = read_head(s)
            if head is None:
                return
            s.sendall(b'HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n')
            while True:
                if data:
                    s.sendall(data)
                data = s.recv(65536)
                if not data:
                    break
        elif mode == 'flood':
            block = os.urandom(65536)
            try:
                while True:
                    s.sendall(block)
            except OSError:
                pass
        elif mode == 'silent':
            threading.Event().wait()
        elif mode == 'send-then-end':
            send_then_end(s, b'', int(args[0]), args[1])
        elif mode == 'answer-then-end':
            send_then_end(s, b'HTTP/1.0 200 OK\r\n\r\n', int(args[0]), args[1])
        elif mode == 'report-ending':
            report_ending(s)
        elif mode == 'record':
            record(s)
        elif mode == 'end-before-answer':
            end_before_answer(s, args[0])
        elif mode == 'answer-then-reset':
            answer_then_reset(s, int(args[0]), int(args[1]), float(args[2]))
        elif mode == 'answer-early':
            answer_early(s, args[0], args[1])
        elif mode == 'answer-first':
            answer_first(s, args[0])
        elif mode == 'answer-then-close':
            answer_then_close(s)
        elif mode == 'answer-unread-on':
            answer_unread_on(s, args[0])
        elif mode == 'stall-then-watch':
            stall_then_watch(s, args[0])
        elif mode == 'stray-after-answer':
            stray_after_answer(s, args[0])
        elif mode == 'junk-after-answer':
            junk_after_answer(s, args[0])
        elif mode == 'answer-in-pieces':
            answer_in_pieces(s, int(args[0]))

class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 128

with Server(('127.0.0.1', port), Handler) as server:
    server.serve_forever()
)py";

}  // namespace

// ---- proxy_driver ----

std::string proxy_driver::program() {
    return ZANDREL_PROXY_DRIVER;
}

std::unique_ptr<proxy_driver> proxy_driver::single_level() {
    return std::make_unique<proxy_driver>("single", "127.0.0.1:0", "");
}

std::unique_ptr<proxy_driver> proxy_driver::multi_level(const std::string& remote) {
    return std::make_unique<proxy_driver>("multi", "127.0.0.1:0", remote);
}

std::unique_ptr<proxy_driver> proxy_driver::single_level_with(std::vector<std::string> options) {
    return std::make_unique<proxy_driver>("single", "127.0.0.1:0", "", std::move(options));
}

proxy_driver::proxy_driver(std::string mode, std::string local, std::string remote,
                           std::vector<std::string> options)
    : m_mode(std::move(mode)),
      m_local(std::move(local)),
      m_remote(std::move(remote)),
      m_options(std::move(options)) {}

proxy_driver::~proxy_driver() {
    if (m_process) m_process->stop();
}

::testing::AssertionResult proxy_driver::start() {
    if (m_process) return ::testing::AssertionFailure() << "driver already started";
    if (program().empty() || ::access(program().c_str(), X_OK) != 0) {
        return ::testing::AssertionFailure()
               << "the proxy driver program '" << program() << "' is not built (target zandrel_proxy_driver)";
    }
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a directory for the driver";
    for (const char* sub : {"state", "config", "run"}) {
        ::mkdir(m_dir.file(sub).c_str(), 0700);
    }
    process_runner::options o;
    o.argv = {program(), "--mode", m_mode, "--local", m_local};
    if (!m_remote.empty()) {
        o.argv.push_back("--remote");
        o.argv.push_back(m_remote);
    }
    o.argv.insert(o.argv.end(), m_options.begin(), m_options.end());
    o.env_set = {{"XDG_STATE_HOME", m_dir.file("state")},
                 {"XDG_CONFIG_HOME", m_dir.file("config")},
                 {"XDG_RUNTIME_DIR", m_dir.file("run")}};
    o.cwd = m_dir.path();
    o.stdout_path = m_dir.file("stdout");
    o.stderr_path = m_dir.file("stderr");
    o.stop_grace = std::chrono::duration_cast<std::chrono::milliseconds>(k_stop_wait);
    m_process = std::make_unique<process_runner>(o);
    if (auto started = m_process->start(); !started) return started;

    const std::string prefix = "listening 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + k_start_wait;
    for (;;) {
        const std::string out = m_process->read_stdout();
        const std::size_t at = out.find(prefix);
        const std::size_t eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
        if (eol != std::string::npos) {
            const std::string digits = out.substr(at + prefix.size(), eol - at - prefix.size());
            const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
            if (value == 0 || value > 65535) {
                return ::testing::AssertionFailure() << "driver printed a bad listening line: " << out;
            }
            m_port = static_cast<std::uint16_t>(value);
            break;
        }
        if (!m_process->running()) {
            return ::testing::AssertionFailure()
                   << "driver ended (" << m_process->status_text() << ") before listening; " << diagnostics();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "driver printed no listening line in time; " << diagnostics();
        }
        std::this_thread::sleep_for(10ms);
    }
    if (auto listening = m_process->wait_listening(
            m_port, std::chrono::duration_cast<std::chrono::milliseconds>(k_start_wait));
        !listening) {
        return listening << "; " << diagnostics();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult proxy_driver::stop() {
    if (!m_process) return ::testing::AssertionFailure() << "driver not started";
    if (!m_process->running()) {
        return ::testing::AssertionFailure() << "driver ended by itself before its stop ("
                                             << m_process->status_text() << "); " << diagnostics();
    }
    m_process->signal(SIGTERM);
    if (!m_process->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(k_stop_wait))) {
        m_process->stop();
        return ::testing::AssertionFailure()
               << "driver did not end within " << k_stop_wait.count() << " s of SIGTERM; " << diagnostics();
    }
    const std::string err = error_output();
    if (!m_process->exited() || m_process->exit_code() != 0) {
        return ::testing::AssertionFailure() << "driver ended with " << m_process->status_text()
                                             << " after SIGTERM; " << diagnostics(20000);
    }
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
        return ::testing::AssertionFailure()
               << "driver reported a sanitizer finding: " << tail_of(err, 20000);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult proxy_driver::trace_work_items() {
    if (m_process) return ::testing::AssertionFailure() << "the driver is started already";
    const std::string dir = m_dir.file("state");
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/zandrel").c_str(), 0700);
    const std::string marker =
        dir + "/zandrel/" + std::filesystem::path(program()).filename().string() + ".debugging";
    if (!test_file::write(marker, "")) return ::testing::AssertionFailure() << "cannot write " << marker;
    return ::testing::AssertionSuccess();
}

driver_counts proxy_driver::counts() {
    driver_counts c;
    if (!running()) return c;
    c.descriptors = descriptor_count::of(m_process->pid());
    c.pipe_ends = descriptor_count::of_kind(m_process->pid(), "pipe");
    c.sockets = descriptor_count::of_kind(m_process->pid(), "socket");
    c.threads = descriptor_count::threads_of(m_process->pid());
    const std::string prefix = "connections browser=";
    const std::size_t before = lines_starting(m_process->read_stdout(), prefix).size();
    m_process->signal(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
    while (std::chrono::steady_clock::now() < deadline && running()) {
        const std::vector<std::string> lines = lines_starting(m_process->read_stdout(), prefix);
        if (lines.size() > before) {
            unsigned browser = 0;
            unsigned outgoing = 0;
            if (std::sscanf(lines.back().c_str(), "connections browser=%u outgoing=%u", &browser,
                            &outgoing) == 2) {
                c.browser = static_cast<int>(browser);
                c.outgoing = static_cast<int>(outgoing);
            }
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return c;
}

void proxy_driver::freeze() {
    if (m_process) m_process->signal(SIGSTOP);
}

void proxy_driver::thaw() {
    if (m_process) m_process->signal(SIGCONT);
}

bool proxy_driver::running() {
    return m_process && m_process->running();
}

std::string proxy_driver::status_text() const {
    return m_process ? m_process->status_text() : "not started";
}

std::string proxy_driver::authority() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string proxy_driver::proxy_url() const {
    return "http://" + authority();
}

std::string debug_log_text(const std::string& state_dir, const temp_dir& scratch) {
    const std::string dir = state_dir + "/zandrel";
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".log") != std::string::npos) files.push_back(entry.path().string());
    }
    // Older copies (.log0 ... .log9) first, the current file last.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        const bool a_current = a.size() >= 4 && a.compare(a.size() - 4, 4, ".log") == 0;
        const bool b_current = b.size() >= 4 && b.compare(b.size() - 4, 4, ".log") == 0;
        return a_current != b_current ? b_current : a < b;
    });
    std::string text;
    for (const auto& f : files) {
        process_runner::options o;
        o.argv = {ZANDREL_LOGCAT, f};
        o.stdout_path = scratch.file("logcat.out");
        o.stderr_path = scratch.file("logcat.err");
        process_runner cat(o);
        if (!cat.start() || !cat.wait_for(20s)) continue;
        text += cat.read_stdout();
        text += cat.read_stderr();
    }
    return text;
}

std::string proxy_driver::log() const {
    return debug_log_text(m_dir.file("state"), m_dir);
}

std::string proxy_driver::error_output() const {
    return m_process ? m_process->read_stderr() : std::string();
}

std::string proxy_driver::diagnostics(std::size_t tail) const {
    return "driver error output: [" + tail_of(error_output(), tail) + "]; driver log: [" +
           tail_of(log(), tail) + "]";
}

// ---- black_hole ----

black_hole::~black_hole() {
    if (m_filler >= 0) ::close(m_filler);
    if (m_listener >= 0) ::close(m_listener);
}

::testing::AssertionResult black_hole::open() {
    m_listener = listen_loopback(0, m_port);
    if (m_listener < 0) return ::testing::AssertionFailure() << "cannot listen on loopback";
    // The first connection fills the accept queue of a backlog of 0.
    if (!try_connect(m_port, 2000ms, m_filler)) {
        return ::testing::AssertionFailure() << "the filling connection did not complete";
    }
    int probe = -1;
    const bool completed = try_connect(m_port, 300ms, probe);
    if (probe >= 0) ::close(probe);
    if (completed) {
        return ::testing::AssertionFailure()
               << "a connection to the full listener completed: the kernel does not "
                  "drop connections to a full accept queue here";
    }
    return ::testing::AssertionSuccess();
}

// ---- sha256_sink ----

::testing::AssertionResult sha256_sink::start() {
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a directory for socat";
    return start_on_free_port(
        [](std::uint16_t port) {
            return std::vector<std::string>{
                "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                "EXEC:/usr/bin/sha256sum"};
        },
        m_dir.file("socat.out"), m_dir.file("socat.err"), 10000ms, m_process, m_port);
}

// ---- python_http_origin ----

::testing::AssertionResult python_http_origin::start() {
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a directory for the origin";
    ::mkdir(m_dir.file("www").c_str(), 0700);
    return start_on_free_port(
        [this](std::uint16_t port) {
            return std::vector<std::string>{
                "/usr/bin/python3", "-m",          "http.server",     "--bind",
                m_address,          "--directory", m_dir.file("www"), std::to_string(port)};
        },
        m_dir.file("http.out"), m_dir.file("http.err"), 20000ms, m_process, m_port, m_address);
}

std::string python_http_origin::authority() const {
    const bool ipv6 = m_address.find(':') != std::string::npos;
    return (ipv6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

std::string python_http_origin::write_pattern_file(const std::string& relative, std::uint64_t size,
                                                   std::uint32_t seed) {
    if (!m_dir.ok()) return {};
    return test_file::write_pattern(m_dir.file("www/" + relative), size, seed);
}

// ---- scripted_origin ----

::testing::AssertionResult scripted_origin::start() {
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a directory for the origin";
    const std::string script = m_dir.file("origin.py");
    if (!test_file::write(script, k_origin_script))
        return ::testing::AssertionFailure() << "cannot write " << script;
    return start_on_free_port(
        [&](std::uint16_t port) {
            std::vector<std::string> argv = {"/usr/bin/python3", script, std::to_string(port)};
            argv.insert(argv.end(), m_mode.begin(), m_mode.end());
            return argv;
        },
        m_dir.file("origin.out"), m_dir.file("origin.err"), 20000ms, m_process, m_port);
}

std::string scripted_origin::output() const {
    return m_process ? m_process->read_stdout() : std::string();
}

std::string scripted_origin::wait_lines(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string out = output();
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= n ||
            std::chrono::steady_clock::now() >= deadline) {
            return out;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// ---- http_answer ----

http_answer http_answer::parse(const std::string& raw) {
    http_answer a;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.head = raw;
        return a;
    }
    a.head = raw.substr(0, end + 4);
    a.body = raw.substr(end + 4);
    if (a.head.rfind("HTTP/1.", 0) == 0 && a.head.size() > 12 && a.head[8] == ' ') {
        a.status = std::atoi(a.head.substr(9, 3).c_str());
    }
    return a;
}

std::string http_answer::field(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t eol = head.find("\r\n", start);
        if (eol == std::string::npos) break;
        const std::string_view line(head.data() + start, eol - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        pos = eol;
    }
    return {};
}

bool http_answer::has_field(std::string_view name) const {
    return lower(head).find(lower("\r\n" + std::string(name) + ":")) != std::string::npos;
}

http_answer read_answer(tcp_client& c, std::chrono::milliseconds timeout) {
    const std::string head = c.recv_until("\r\n\r\n", timeout, 64 * 1024);
    http_answer a = http_answer::parse(head);
    if (a.status == 0) return a;
    const std::string length = a.field("Content-Length");
    const std::size_t n = length.empty() ? 0 : std::stoull(length);
    a.body = c.recv_exact(n, timeout);
    if (a.body.size() != n) a.status = 0;
    return a;
}

::testing::AssertionResult open_tunnel(tcp_client& c, std::uint16_t port, const std::string& target) {
    if (!c.connect(port)) return ::testing::AssertionFailure() << "connect: " << c.error();
    if (!c.send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
        return ::testing::AssertionFailure() << "send CONNECT: " << c.error();
    }
    const std::string answer = c.recv_exact(k_connect_answer.size(), k_io_wait);
    if (answer != k_connect_answer) {
        return ::testing::AssertionFailure() << "CONNECT answer '" << answer << "' " << c.error();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_idle(const driver_counts& counts) {
    if (counts.browser == 1 && counts.outgoing == 0 && counts.descriptors > 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "browser=" << counts.browser << " outgoing=" << counts.outgoing
                                         << " descriptors=" << counts.descriptors;
}

driver_counts wait_idle(proxy_driver& proxy, const std::function<bool(const driver_counts&)>& settled) {
    driver_counts c;
    const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
    do {
        c = proxy.counts();
        if (c.browser == 1 && c.outgoing == 0 && (!settled || settled(c))) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return c;
}

::testing::AssertionResult descriptors_back(const driver_counts& before, const driver_counts& now,
                                            std::size_t spare_pipes) {
    if (now.descriptors < 0 || now.pipe_ends < 0) return ::testing::AssertionFailure() << "no count";
    const int others = now.descriptors - now.pipe_ends;
    const int others_before = before.descriptors - before.pipe_ends;
    if (others > others_before) {
        return ::testing::AssertionFailure()
               << others << " descriptors besides pipe ends, " << others_before << " before";
    }
    if (now.pipe_ends > before.pipe_ends + 2 * static_cast<int>(spare_pipes)) {
        return ::testing::AssertionFailure() << now.pipe_ends << " pipe ends, " << before.pipe_ends
                                             << " before and at most " << spare_pipes << " pipes kept";
    }
    return ::testing::AssertionSuccess();
}

const char* name_of(ending e) {
    return e == ending::eof ? "end of stream" : e == ending::reset ? "reset" : "neither (time-out or error)";
}

ending ending_of(const tcp_client& c) {
    if (!c.peer_closed()) return ending::neither;
    return c.error().empty() ? ending::eof : ending::reset;
}

received read_to_end(tcp_client& c, std::chrono::milliseconds timeout) {
    received r;
    r.bytes = c.recv_until_close(timeout);
    r.end = ending_of(c);
    return r;
}

bool fill_until_blocked(tcp_client& c) {
    const std::string block(64 * 1024, 'f');
    for (const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
         std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::send(c.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{c.fd(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(k_settle.count())) == 0) return true;
    }
    return false;
}

::testing::AssertionResult warm_up(proxy_driver& proxy, const scripted_origin& sender, std::size_t size) {
    for (int i = 0; i < 32; ++i) {
        tcp_client c;
        if (auto open = open_tunnel(c, proxy.port(), sender.authority()); !open) return open;
        if (!c.send_all(k_go)) return ::testing::AssertionFailure() << c.error();
        const received r = read_to_end(c);
        if (r.bytes.size() != size || r.end != ending::eof) {
            return ::testing::AssertionFailure() << "a warm-up tunnel carried " << r.bytes.size() << " of "
                                                 << size << " bytes, then " << name_of(r.end);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- own_driver_test ----

void own_driver_test::SetUp() {
    proxy = proxy_driver::single_level_with(driver_options());
    ASSERT_TRUE(proxy->start());
}

void own_driver_test::TearDown() {
    if (!proxy) return;
    if (HasFailure()) std::cerr << "[proxy] " << proxy->diagnostics() << "\n";
    EXPECT_TRUE(proxy->stop());
}

void own_driver_behind_hop_test::SetUp() {
    own_driver_test::SetUp();
    front = proxy_driver::multi_level(proxy->authority());
    ASSERT_TRUE(front->start());
}

void own_driver_behind_hop_test::TearDown() {
    if (front) {
        if (HasFailure()) std::cerr << "[front] " << front->diagnostics() << "\n";
        EXPECT_TRUE(front->stop());
    }
    own_driver_test::TearDown();
}

driver_counts own_driver_test::baseline() {
    constexpr std::size_t size = 1u << 20;
    scripted_origin sender({"send-then-end", std::to_string(size), "close"});
    EXPECT_TRUE(sender.start());
    EXPECT_TRUE(warm_up(*proxy, sender, size));
    return wait_idle(*proxy);
}

::testing::AssertionResult own_driver_test::open_tunnels(std::size_t count, const std::string& target,
                                                         std::vector<std::unique_ptr<tcp_client>>& tunnels) {
    for (std::size_t i = 0; i < count; ++i) {
        tunnels.push_back(std::make_unique<tcp_client>());
        if (auto open = open_tunnel(*tunnels.back(), proxy->port(), target); !open) return open;
    }
    return ::testing::AssertionSuccess();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The lines of text that start with prefix, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        pos = eol + 1;
    }
    return out;
}

}  // namespace zandrel_test
