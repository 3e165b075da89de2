// The single-level proxy reading request heads and bodies end to end: raw clients and curl as the browser,
// a small Python origin that reports exactly what reached it (the head bytes and the SHA-256 of the body),
// the proxy driver in between. Uploads of any size, heads the proxy passes on in their strict form, and
// malformed heads answered with 400 without anything smuggled past the proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/proxy_e2e_support.h"
#include "support/curl_run.h"
#include "support/process_runner.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace std::chrono_literals;
using zandrel_test::curl_run;
using zandrel_test::http_answer;
using zandrel_test::k_io_wait;
using zandrel_test::process_runner;
using zandrel_test::read_answer;
using zandrel_test::tcp_client;
using zandrel_test::temp_dir;
using zandrel_test::test_file;

// An HTTP/1.1 origin on a raw socket: it reads each request head up to its empty line (CR LF or bare LF),
// logs the request line, answers Expect: 100-continue, reads the body by Content-Length or strict chunked
// coding (a chunk line without CR LF ends the connection unanswered), and answers 200 with
// "sha256 <hex>\nlength <n>\n\n" followed by the head exactly as it arrived.
constexpr const char* k_origin_script = R"PY(
import hashlib, socket, sys, threading

log = open(sys.argv[1], 'a', buffering=1)

def read_head(f):
    head = b''
    while True:
        line = f.readline(65537)
        if not line:
            return None
        if not head and line in (b'\r\n', b'\n'):
            continue
        head += line
        if line in (b'\r\n', b'\n'):
            return head

def read_exact(f, n, digest):
    while n > 0:
        piece = f.read(min(n, 1 << 16))
        if not piece:
            raise EOFError()
        digest.update(piece)
        n -= len(piece)

def read_chunked(f, digest):
    length = 0
    while True:
        line = f.readline(4096)
        if not line.endswith(b'\r\n'):
            raise EOFError()
        size = int(line[:-2].split(b';')[0], 16)
        if size == 0:
            while f.readline(65537) != b'\r\n':
                pass
            return length
        read_exact(f, size, digest)
        length += size
        if f.read(2) != b'\r\n':
            raise EOFError()

def serve(conn):
    f = conn.makefile('rb')
    try:
        while True:
            head = read_head(f)
            if head is None:
                return
            lines = head.decode('latin-1').splitlines()
            log.write(lines[0] + '\n')
            fields = {}
            for line in lines[1:]:
                if ':' in line:
                    name, value = line.split(':', 1)
                    fields[name.strip().lower()] = value.strip()
            if fields.get('expect', '').lower() == '100-continue':
                conn.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
            digest = hashlib.sha256()
            if fields.get('transfer-encoding', '').lower() == 'chunked':
                length = read_chunked(f, digest)
            else:
                length = int(fields.get('content-length', '0'))
                read_exact(f, length, digest)
            body = b'sha256 %s\nlength %d\n\n' % (digest.hexdigest().encode(), length) + head
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n'
                         % len(body) + body)
    except (OSError, ValueError, EOFError):
        pass
    finally:
        conn.close()

server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(64)
print('port', server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The proxy's own answer to a request it cannot read, saying why: exactly these bytes, then the connection
// closes.
std::string bad_request(const std::string& why) {
    const std::string body = "Bad Request\n" + why + "\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The Python origin above, on a port of its own choosing.
class recording_origin {
  public:
    ::testing::AssertionResult start() {
        if (!m_dir.ok() || !test_file::write(m_dir.file("origin.py"), k_origin_script)) {
            return ::testing::AssertionFailure() << "cannot write the origin's script";
        }
        process_runner::options o;
        o.argv = {"/usr/bin/python3", m_dir.file("origin.py"), m_dir.file("requests.log")};
        o.stdout_path = m_dir.file("stdout");
        o.stderr_path = m_dir.file("stderr");
        o.stop_grace = 2000ms;
        m_process = std::make_unique<process_runner>(o);
        if (auto started = m_process->start(); !started) return started;
        const auto deadline = std::chrono::steady_clock::now() + k_io_wait;
        for (;;) {
            const std::string out = m_process->read_stdout();
            if (out.rfind("port ", 0) == 0 && out.find('\n') != std::string::npos) {
                m_port = static_cast<std::uint16_t>(std::strtoul(out.c_str() + 5, nullptr, 10));
                return m_process->wait_listening(m_port, k_io_wait);
            }
            if (!m_process->running() || std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "the origin did not report its port (" << m_process->status_text()
                       << "): " << m_process->read_stderr();
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return "http://" + authority() + path; }
    // The request lines of every request that reached the origin, one a line.
    std::string requests() const { return test_file::read(m_dir.file("requests.log")); }

  private:
    temp_dir m_dir{"zandrel-heads-origin"};
    std::unique_ptr<process_runner> m_process;
    std::uint16_t m_port = 0;
};

// What the origin reports in its answer body.
struct origin_view {
    std::string sha256;
    std::uint64_t length = 0;
    std::string head;  // the request head as it reached the origin

    static origin_view of(const std::string& body) {
        origin_view v;
        const std::size_t blank = body.find("\n\n");
        if (body.rfind("sha256 ", 0) != 0 || blank == std::string::npos) return v;
        const std::size_t eol = body.find('\n');
        v.sha256 = body.substr(7, eol - 7);
        v.length = std::strtoull(body.c_str() + eol + 1 + 7, nullptr, 10);
        v.head = body.substr(blank + 2);
        return v;
    }
};

// The suite's driver (and the nginx it is shared with, unused here) plus the recording origin.
class ProxyHeads : public zandrel_test::single_level_suite<ProxyHeads, 1> {
  protected:
    static void SetUpTestSuite() {
        single_level_suite::SetUpTestSuite();
        origin = std::make_unique<recording_origin>();
        origin_started = origin->start();
    }
    static void TearDownTestSuite() {
        single_level_suite::TearDownTestSuite();
        origin.reset();
    }
    void SetUp() override {
        single_level_suite::SetUp();
        ASSERT_TRUE(origin_started);
    }

    static inline std::unique_ptr<recording_origin> origin;
    static inline ::testing::AssertionResult origin_started = ::testing::AssertionFailure();
};

TEST_F(ProxyHeads, UploadsOfAnySizeReachTheOriginWhole) {
    temp_dir dir("zandrel-e2e-upload");
    ASSERT_TRUE(dir.ok());
    const std::uint64_t size = 16u << 20;
    const std::string digest = test_file::write_pattern(dir.file("upload.bin"), size, 11);
    ASSERT_FALSE(digest.empty());
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* framing;  // the field that must reach the origin
    };
    const Case cases[] = {
        {"content-length", {}, "Content-Length: 16777216\r\n"},
        {"chunked", {"-H", "Transfer-Encoding: chunked"}, "Transfer-Encoding: chunked\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-sS",
                                         "-x",
                                         proxy->proxy_url(),
                                         "--data-binary",
                                         "@" + dir.file("upload.bin"),
                                         "-H",
                                         "Content-Type: application/octet-stream"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(origin->url(std::string("/upload/") + c.name));
        curl_run upload(args);
        ASSERT_TRUE(upload.run());
        const origin_view seen = origin_view::of(upload.out());
        EXPECT_EQ(seen.sha256, digest) << upload.out().substr(0, 2000);
        EXPECT_EQ(seen.length, size);
        EXPECT_NE(seen.head.find(c.framing), std::string::npos) << seen.head;
    }
}

TEST_F(ProxyHeads, HeadsArePassedOnInTheirStrictForm) {
    const std::string o = origin->authority();
    struct Case {
        const char* name;
        std::string request;
        std::string seen;  // the head the origin must receive: its target in origin form
    };
    const std::vector<Case> cases = {
        {"bare-lf-line-ends", "GET http://" + o + "/lf HTTP/1.1\nHost: " + o + "\nX-A: 1\n\n",
         "GET /lf HTTP/1.1\r\nHost: " + o + "\r\nX-A: 1\r\n\r\n"},
        {"absolute-form-sets-host", "GET http://" + o + "/abs HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n",
         "GET /abs HTTP/1.1\r\nHost: " + o + "\r\n\r\n"},
        {"absolute-form-adds-host", "GET http://user@" + o + "/none HTTP/1.1\r\nX-B: 2\r\n\r\n",
         "GET /none HTTP/1.1\r\nHost: " + o + "\r\nX-B: 2\r\n\r\n"},
        {"fold-becomes-a-space",
         "GET http://" + o + "/fold HTTP/1.1\r\nHost: " + o + "\r\nX-F: a\r\n \t b\r\n\r\n",
         "GET /fold HTTP/1.1\r\nHost: " + o + "\r\nX-F: a b\r\n\r\n"},
    };
    // One kept-alive connection for all: each head, however it was written, leaves it usable.
    tcp_client c;
    ASSERT_TRUE(c.connect(proxy->port())) << c.error();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send_all(k.request)) << c.error();
        const http_answer a = read_answer(c);
        ASSERT_EQ(a.status, 200) << a.head << a.body;
        EXPECT_EQ(origin_view::of(a.body).head, k.seen);
    }
}

TEST_F(ProxyHeads, MalformedHeadsGet400AndNothingIsSmuggled) {
    const std::string o = origin->authority();
    const std::string smuggled = "GET http://" + o + "/smuggled HTTP/1.1\r\nHost: " + o + "\r\n\r\n";
    const std::string chunked =
        "POST http://" + o + "/chunks HTTP/1.1\r\nHost: " + o + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string ambiguous_length = "the length of the request's body is ambiguous";
    const std::string ambiguous_host = "more than one Host field, or a folded one";
    const std::string no_target = "no valid host and port to connect to";
    struct Case {
        const char* name;
        std::string request;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"final-coding-not-chunked",
         "POST http://" + o + "/te HTTP/1.1\r\nHost: " + o + "\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         ambiguous_length},
        {"coding-beside-length",
         "POST http://" + o + "/te-cl HTTP/1.1\r\nHost: " + o +
             "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         ambiguous_length},
        {"duplicate-host", "GET /dup HTTP/1.1\r\nHost: " + o + "\r\nHost: elsewhere.example\r\n\r\n",
         ambiguous_host},
        {"folded-host",
         "GET /folded HTTP/1.1\r\nHost: 127.0.0.1\r\n :" + o.substr(o.find(':') + 1) + "\r\n\r\n",
         ambiguous_host},
        {"bare-cr", "GET http://" + o + "/cr HTTP/1.1\r\nHost: " + o + "\rX: 1\r\n\r\n",
         "malformed request head"},
        // Which host is meant depends on who reads the authority: a backslash ends it for some clients.
        {"backslash-before-at",
         "GET http://elsewhere.example\\@" + o + "/bs HTTP/1.1\r\nHost: " + o + "\r\n\r\n", no_target},
        {"two-at-signs", "GET http://u@elsewhere.example@" + o + "/at HTTP/1.1\r\nHost: " + o + "\r\n\r\n",
         no_target},
        // The head of these goes on; the broken chunk line ends the request and the connection, and what
        // follows it never reaches the origin as a request of its own.
        {"chunk-line-bare-lf", chunked + "5\nhello\r\n0\r\n\r\n" + smuggled, "malformed chunked body"},
        {"chunk-extension-quoted-crlf", chunked + "5;x=\"a\r\n" + smuggled + "\"\r\nhello\r\n0\r\n\r\n",
         "malformed chunked body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client t;
        ASSERT_TRUE(t.connect(proxy->port())) << t.error();
        ASSERT_TRUE(t.send_all(c.request)) << t.error();
        const std::string raw = t.recv_until_close(k_io_wait);
        EXPECT_TRUE(t.peer_closed()) << "the connection stayed open after: " << raw;
        EXPECT_EQ(raw, bad_request(c.why));
    }
    // A request answered after them all: by then the origin has logged everything that reached it.
    tcp_client last;
    ASSERT_TRUE(last.connect(proxy->port())) << last.error();
    ASSERT_TRUE(last.send_all("GET http://" + o + "/last HTTP/1.1\r\nHost: " + o + "\r\n\r\n"));
    EXPECT_EQ(read_answer(last).status, 200);
    const std::string seen = origin->requests();
    EXPECT_EQ(seen.find("/smuggled"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/dup"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/folded"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/te"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/bs"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/at"), std::string::npos) << seen;
}

}  // namespace
