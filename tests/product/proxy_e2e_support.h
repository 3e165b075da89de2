// What the proxy's end-to-end tests share: the proxy driver started as a child on a port of its own
// choosing, a loopback port whose connections never complete, a checksum sink behind socat, HTTP answers
// taken apart, tunnels opened, waits for an idle driver, and transfer sizes and waits that suit the build
// (sanitizer builds run slower).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovkntptcp/ovkpipepool.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

namespace zandrel_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// Bounded waits for one network step of a test; generous, since the driver may run under a sanitizer.
inline constexpr std::chrono::milliseconds k_io_wait{k_sanitized ? 60000 : 20000};

// The exact answer of a single-level proxy to a CONNECT whose tunnel stands.
inline constexpr std::string_view k_connect_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// What a running driver holds: its browser-side sessions (the one waiting in the pending accept
// included), its outgoing sessions, its open descriptors and, of those, the ends of pipes (the splice
// pool keeps idle pipes for later splices), the sockets, and its threads; -1 where a count could not be
// read.
struct driver_counts {
    int browser = -1;
    int outgoing = -1;
    int descriptors = -1;
    int pipe_ends = -1;
    int sockets = -1;
    int threads = -1;
};

// The proxy driver program (both proxy services in one process), started on 127.0.0.1 with a port the
// system picks, with its own state, configuration and runtime directories, and stopped by SIGTERM.
class proxy_driver {
  public:
    // remote is the next proxy "ADDR:PORT" for multi-level mode; local defaults to a system-picked port.
    static std::unique_ptr<proxy_driver> single_level();
    static std::unique_ptr<proxy_driver> multi_level(const std::string& remote);
    // A single-level driver given more of the driver program's options, e.g. {"--pipe-limit", "4"}.
    static std::unique_ptr<proxy_driver> single_level_with(std::vector<std::string> options);

    proxy_driver(std::string mode, std::string local, std::string remote,
                 std::vector<std::string> options = {});
    proxy_driver(const proxy_driver&) = delete;
    proxy_driver& operator=(const proxy_driver&) = delete;
    ~proxy_driver();

    // Starts the driver and waits for its "listening" line and for its port to accept connections.
    ::testing::AssertionResult start();
    // Before start: the driver traces every work item it dispatches into its log (one line each).
    ::testing::AssertionResult trace_work_items();
    // Asks the running driver for its session counts (SIGUSR1) and counts its open descriptors and threads.
    driver_counts counts();
    // Sends SIGTERM and waits for the end: success when the driver exits with 0 in time and its error
    // output carries no sanitizer report.
    ::testing::AssertionResult stop();
    bool running();
    // Stops every thread of the driver / lets it go on: what arrives meanwhile waits in its sockets, so that
    // it finds all of it at once when it goes on.
    void freeze();
    void thaw();
    // What the driver's process ended with, for messages.
    std::string status_text() const;

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>": a next hop for another driver, and the authority of requests to the proxy itself.
    std::string authority() const;
    // "http://127.0.0.1:<port>", for curl -x.
    std::string proxy_url() const;

    // The driver's debug log as text (ovklogcat), every log file of its state directory in turn.
    std::string log() const;
    std::string error_output() const;
    // The tail of the error output and of the log, for failure messages.
    std::string diagnostics(std::size_t tail = 6000) const;

    static std::string program();

  private:
    std::string m_mode;
    std::string m_local;
    std::string m_remote;
    std::vector<std::string> m_options;
    temp_dir m_dir{"zandrel-proxy-driver"};
    std::unique_ptr<process_runner> m_process;
    std::uint16_t m_port = 0;
};

// A loopback port whose new connections never complete: its listener's accept queue is full (one
// connection of its own, never accepted), so the kernel drops further SYNs and a connect only ends at the
// connecting side's own time-out.
class black_hole {
  public:
    black_hole() = default;
    black_hole(const black_hole&) = delete;
    black_hole& operator=(const black_hole&) = delete;
    ~black_hole();

    ::testing::AssertionResult open();
    std::uint16_t port() const { return m_port; }

  private:
    int m_listener = -1;
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

// socat on a free loopback port that runs sha256sum for every connection: it answers, once the client has
// closed its sending side, with the SHA-256 of everything it received, then closes.
class sha256_sink {
  public:
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    temp_dir m_dir{"zandrel-sha-sink"};
    std::unique_ptr<process_runner> m_process;
    std::uint16_t m_port = 0;
};

// Python's http.server on a free loopback port, serving a directory of its own: an origin that answers
// HTTP/1.0, ends each answer by closing, and, unlike nginx, keeps sending a large answer to a client that
// has closed its sending side.
class python_http_origin {
  public:
    // Listening on address, a loopback address of either family.
    explicit python_http_origin(std::string address = "127.0.0.1") : m_address(std::move(address)) {}
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    std::string authority() const;
    // Writes size bytes of test_file's pattern below the served directory; returns their SHA-256.
    std::string write_pattern_file(const std::string& relative, std::uint64_t size, std::uint32_t seed = 1);

  private:
    std::string m_address;
    temp_dir m_dir{"zandrel-py-origin"};
    std::unique_ptr<process_runner> m_process;
    std::uint16_t m_port = 0;
};

// A small Python server on a free loopback port that treats every connection the same way, chosen by
// its mode (see the script in the source): the targets whose ways of ending the relay must survive. What
// a mode reports goes to its standard output, one line per connection unless the mode says otherwise.
class scripted_origin {
  public:
    // mode and its arguments, e.g. {"abort-after", "1048576"}.
    explicit scripted_origin(std::vector<std::string> mode) : m_mode(std::move(mode)) {}
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string output() const;
    // Waits until the output holds at least n lines; the output then.
    std::string wait_lines(std::size_t n, std::chrono::milliseconds timeout = k_io_wait) const;

  private:
    std::vector<std::string> m_mode;
    temp_dir m_dir{"zandrel-scripted-origin"};
    std::unique_ptr<process_runner> m_process;
    std::uint16_t m_port = 0;
};

// An HTTP answer as read from the wire.
struct http_answer {
    int status = 0;    // 0 when the bytes do not start with a status line
    std::string head;  // up to and including the empty line
    std::string body;  // whatever followed the head

    // The value of the first field called name (any letter case), trimmed; empty when there is none.
    std::string field(std::string_view name) const;
    bool has_field(std::string_view name) const;

    static http_answer parse(const std::string& raw);
};

// s in lower case (ASCII letters).
std::string lower(std::string s);
// The debug log files of a program whose XDG_STATE_HOME was state_dir, as text (ovklogcat), older copies
// first; scratch takes ovklogcat's output files.
std::string debug_log_text(const std::string& state_dir, const temp_dir& scratch);
// The lines of text that start with prefix, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

// Reads one answer with a Content-Length body from c (a kept-alive connection); status 0 when the head or
// the body does not arrive in time.
http_answer read_answer(tcp_client& c, std::chrono::milliseconds timeout = k_io_wait);

// Connects c to the proxy at port and opens a tunnel to target ("ADDR:PORT"); fails with the reason when
// the proxy's answer is not exactly k_connect_answer.
::testing::AssertionResult open_tunnel(tcp_client& c, std::uint16_t port, const std::string& target);

// Whether counts are those of an idle driver that could be read: only the pending accept's session, and
// its descriptors.
::testing::AssertionResult is_idle(const driver_counts& counts);

// Waits until the driver holds no pair any more (only the session of its pending accept) and settled, when
// given, holds for its counts; the last counts read.
driver_counts wait_idle(proxy_driver& proxy, const std::function<bool(const driver_counts&)>& settled = {});

// Whether the driver holds no more descriptors than at before, with room for spare_pipes more pipes: the
// pool keeps pipes that came back empty for later splices (up to its own bound), so they outlive the pairs
// that used them.
::testing::AssertionResult descriptors_back(const driver_counts& before, const driver_counts& now,
                                            std::size_t spare_pipes = ovkcppnet::ovkpipepool::idle_kept);

// How long a queue must stay as it is before the relay counts as stalled; sanitizer builds relay slower.
inline constexpr std::chrono::milliseconds k_settle{k_sanitized ? 1500 : 400};
// What a client sends first through a tunnel to a send-then-end origin: the origin waits for it, so that
// it sends only once the tunnel stands.
inline constexpr char k_go[] = "go\r\n\r\n";

// How a stream ended for its reader.
enum class ending { eof, reset, neither };
const char* name_of(ending e);
// How c's last read ended: tcp_client marks the peer closed on an end of stream and on ECONNRESET, and
// only the reset leaves an error.
ending ending_of(const tcp_client& c);

// Everything a client received until its peer ended the stream (or timeout passed), and how it ended.
struct received {
    std::string bytes;
    ending end = ending::neither;
};
received read_to_end(tcp_client& c, std::chrono::milliseconds timeout = k_io_wait);

// Sends on c until the relay takes no more: every buffer between c and a target that reads nothing is
// full. False when the send fails or the relay keeps taking bytes.
bool fill_until_blocked(tcp_client& c);

// Ordinary tunnels to a send-then-end origin of size bytes before a baseline count: the I/O threads open
// their polling descriptors at their first connections and keep them for the process's life.
::testing::AssertionResult warm_up(proxy_driver& proxy, const scripted_origin& sender, std::size_t size);

// A driver of each test's own, so that its counts show only what the test did; it must stop cleanly.
class own_driver_test : public ::testing::Test {
  protected:
    // The driver program's options beyond the mode and the address.
    virtual std::vector<std::string> driver_options() const { return {}; }

    void SetUp() override;
    void TearDown() override;

    // Warms the driver up and reads the counts every session and descriptor must come back to.
    driver_counts baseline();

    // Opens count tunnels to target through the driver, into tunnels.
    ::testing::AssertionResult open_tunnels(std::size_t count, const std::string& target,
                                            std::vector<std::unique_ptr<tcp_client>>& tunnels);

    std::unique_ptr<proxy_driver> proxy;
};

// A driver of each test's own as above, with a multi-level driver in front of it, for browsers that reach
// the single-level relay through another hop; both must stop cleanly.
class own_driver_behind_hop_test : public own_driver_test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<proxy_driver> front;
};

// nginx with `sites` plain sites and a TLS listener, and one single-level driver in front of it, shared by
// the cases of a suite (Suite names the suite, so that every suite has peers of its own). The peers start
// on the test thread (their children end with the thread that started them); the driver must stop
// cleanly at the end of the suite.
template <typename Suite, int sites>
class single_level_suite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_server::options o;
        o.sites = sites;
        o.tls = true;
        web = std::make_unique<nginx_server>(o);
        proxy = proxy_driver::single_level();
        started = web->start();
        if (started) started = proxy->start();
    }
    static void TearDownTestSuite() {
        if (started) {
            auto stopped = proxy->stop();
            if (!stopped) ADD_FAILURE() << stopped;
        }
        proxy.reset();
        web.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(started);
        ASSERT_TRUE(proxy->running())
            << "the driver ended (" << proxy->status_text() << ") before this test; " << proxy->diagnostics();
    }
    void TearDown() override {
        EXPECT_TRUE(proxy->running())
            << "the driver ended (" << proxy->status_text() << ") during this test; " << proxy->diagnostics();
        if (HasFailure()) std::cerr << "[proxy] " << proxy->diagnostics() << "\n";
    }

    static std::string P() { return proxy->proxy_url(); }

    static inline std::unique_ptr<nginx_server> web;
    static inline std::unique_ptr<proxy_driver> proxy;
    static inline ::testing::AssertionResult started = ::testing::AssertionFailure();
};

}  // namespace zandrel_test
