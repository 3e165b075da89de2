// Relay benchmark: one TCP stream on loopback, source -> relay -> sink, moved by several relay strategies
// side by side in one run, with the direct connection (source -> sink) as the reference: one buffer per
// direction, two buffers per direction, splice(2) through a pipe, and one buffer with a thread crossing
// per block. For each it prints the throughput, the relay's CPU time per GiB and the memory it holds per
// pair; a second pass with a sink that pauses checks that every byte still arrives and that what the
// relay holds stays within its bound.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns one file descriptor.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

unique_fd listen_loopback(std::uint16_t& port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) throw_errno("bind");
    if (::listen(fd.get(), 4) != 0) throw_errno("listen");
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno("getsockname");
    port = ntohs(addr.sin_port);
    return fd;
}

unique_fd connect_loopback(std::uint16_t port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw_errno("connect");
    return fd;
}

unique_fd accept_one(const unique_fd& listener) {
    unique_fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) throw_errno("accept");
    return fd;
}

// Relayed sockets send what they have at once, as the proxy's do.
void set_nodelay(const unique_fd& fd) {
    const int on = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) throw_errno("setsockopt");
}

// CPU seconds (user and system) the calling thread has used so far.
double thread_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Names each thread of a run after its role (for perf and top) and, with --pin, keeps it on its own CPU
// of those the process may use (in the order of the roles), so that the runs do not differ by where the
// scheduler happened to put them.
class thread_placement {
  public:
    enum role { sink = 0, relay_thread = 1, relay_helper = 2, source = 3 };
    void enable_pinning() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0) throw_errno("sched_getaffinity");
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) m_cpus.push_back(cpu);
        }
        if (m_cpus.size() < 4) throw std::runtime_error("--pin needs four CPUs");
    }
    // Called first thing by each thread of a run.
    void enter(role r) const {
        static const char* const names[] = {"sink", "relay", "relay-helper", "source"};
        ::pthread_setname_np(::pthread_self(), names[r]);
        if (m_cpus.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(m_cpus[static_cast<std::size_t>(r)], &set);
        ::sched_setaffinity(0, sizeof(set), &set);
    }

  private:
    std::vector<int> m_cpus;
};

thread_placement placement;

// The bytes a pair's relay holds (received and not yet sent on) and their peak. Any thread.
class held_meter {
  public:
    void add(std::size_t n) {
        const std::size_t now = m_now.fetch_add(n, std::memory_order_relaxed) + n;
        std::size_t peak = m_peak.load(std::memory_order_relaxed);
        while (now > peak && !m_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    void sub(std::size_t n) { m_now.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t peak() const { return m_peak.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> m_now{0};
    std::atomic<std::size_t> m_peak{0};
};

// The number after key in /proc/meminfo (kB), or -1.
long meminfo_kib(const char* key) {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':')
            value = std::strtol(line + key_len + 1, nullptr, 10);
    }
    std::fclose(f);
    return value;
}

// The last of the numbers in a /proc/sys file (the maximum of tcp_rmem and tcp_wmem), or 0.
std::uint64_t last_sysctl_value(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long v = 0, last = 0;
    while (std::fscanf(f, "%llu", &v) == 1) last = v;
    std::fclose(f);
    return last;
}

// The most the kernel lets one TCP hop hold: the sender's send buffer and the receiver's receive buffer
// at their largest.
std::uint64_t socket_hop_limit() {
    return last_sysctl_value("/proc/sys/net/ipv4/tcp_wmem") +
           last_sysctl_value("/proc/sys/net/ipv4/tcp_rmem");
}

// Kernel memory of one idle pair's two pipes of the given size, in KiB: the growth of the kernel's slab
// while many such pipes are open (the pipe, its two files and its slot array; no data pages). Negative
// when the pipes cannot be had (too few descriptors, or the user's pipe budget is spent).
double idle_pipe_pair_kib(std::size_t size) {
    constexpr int pairs = 1000;
    std::vector<unique_fd> fds;
    fds.reserve(4 * pairs);
    const long before = meminfo_kib("Slab");
    for (int i = 0; i < 2 * pairs; ++i) {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
        fds.emplace_back(p[0]);
        fds.emplace_back(p[1]);
        if (::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0) return -1;
    }
    const long after = meminfo_kib("Slab");
    return static_cast<double>(after - before) / pairs;
}

// How a direction ends: true once its end of stream is passed on, false after an error or a cancel.
using end_handler = std::function<void(bool ok)>;

// Ends a direction on the receiving socket's thread: its sending side is shut down when the stream ended
// well, then the handler runs.
void end_direction(tcp::socket& to, bool ok, const end_handler& ended) {
    error_code ignored;
    if (ok) to.shutdown(tcp::socket::shutdown_send, ignored);
    ended(ok);
}

// One buffer per direction: receives a block, sends it, and only then receives the next. When the two
// sockets live on different threads, each completion crosses to the other socket's thread (dispatch runs
// inline when it is already there).
class one_buffer_pump {
  public:
    one_buffer_pump(tcp::socket& from, tcp::socket& to, std::size_t size, held_meter& held, end_handler ended)
        : m_from(from), m_to(to), m_buf(size), m_held(held), m_ended(std::move(ended)) {}
    std::size_t bound() const { return m_buf.size(); }
    void start() {
        asio::post(m_from.get_executor(), [this] { do_receive(); });
    }

  private:
    void do_receive() {
        m_from.async_read_some(asio::buffer(m_buf),
                               [this](const error_code& ec, std::size_t n) { on_receive(ec, n); });
    }
    void on_receive(const error_code& ec, std::size_t n) {
        if (ec) return finish(ec == asio::error::eof);
        m_held.add(n);
        asio::dispatch(m_to.get_executor(), [this, n] { do_send(n); });
    }
    void do_send(std::size_t n) {
        asio::async_write(m_to, asio::buffer(m_buf.data(), n),
                          [this, n](const error_code& ec, std::size_t) { on_send(ec, n); });
    }
    void on_send(const error_code& ec, std::size_t n) {
        m_held.sub(n);
        if (ec) return m_ended(false);
        asio::dispatch(m_from.get_executor(), [this] { do_receive(); });
    }
    void finish(bool ok) {
        asio::dispatch(m_to.get_executor(), [this, ok] { end_direction(m_to, ok, m_ended); });
    }

    tcp::socket& m_from;
    tcp::socket& m_to;
    std::vector<char> m_buf;
    held_meter& m_held;
    end_handler m_ended;
};

// Two buffers per direction: while one block is being sent the next is received into the other buffer.
// At most one receive and one send are in flight, so a direction never holds more than two blocks; a
// slow reader stops the receiving once both are full. The state lives on the receiving socket's thread;
// when the sending socket lives on another, each send starts and completes there (dispatch runs inline
// when both are on one thread).
class two_buffer_pump {
  public:
    two_buffer_pump(tcp::socket& from, tcp::socket& to, std::size_t size, held_meter& held, end_handler ended)
        : m_from(from),
          m_to(to),
          m_bufs{std::vector<char>(size), std::vector<char>(size)},
          m_held(held),
          m_ended(std::move(ended)) {}
    std::size_t bound() const { return m_bufs[0].size() + m_bufs[1].size(); }
    void start() {
        asio::post(m_from.get_executor(), [this] { pump(); });
    }

  private:
    // Starts whatever may run now; ends the direction once its end of stream is read and all is sent.
    void pump() {
        if (m_done) return;
        if (!m_sending && m_filled > 0) do_send();
        if (!m_receiving && !m_eof && m_filled < 2) do_receive();
        if (m_eof && m_filled == 0 && !m_receiving && !m_sending) finish(true);
    }
    void do_receive() {
        m_receiving = true;
        m_from.async_read_some(asio::buffer(m_bufs[m_next_recv]),
                               [this](const error_code& ec, std::size_t n) { on_receive(ec, n); });
    }
    void on_receive(const error_code& ec, std::size_t n) {
        m_receiving = false;
        if (ec == asio::error::eof) {
            m_eof = true;
        } else if (ec) {
            return finish(false);
        } else {
            m_len[m_next_recv] = n;
            m_next_recv ^= 1;
            ++m_filled;
            m_held.add(n);
        }
        pump();
    }
    void do_send() {
        m_sending = true;
        const asio::const_buffer block(m_bufs[m_next_send].data(), m_len[m_next_send]);
        asio::dispatch(m_to.get_executor(), [this, block] {
            asio::async_write(m_to, block, [this](const error_code& ec, std::size_t) {
                asio::dispatch(m_from.get_executor(), [this, ec] { on_send(ec); });
            });
        });
    }
    void on_send(const error_code& ec) {
        m_sending = false;
        m_held.sub(m_len[m_next_send]);
        m_next_send ^= 1;
        --m_filled;
        if (ec) return finish(false);
        pump();
    }
    void finish(bool ok) {
        if (m_done) return;
        m_done = true;
        asio::dispatch(m_to.get_executor(), [this, ok] { end_direction(m_to, ok, m_ended); });
    }

    tcp::socket& m_from;
    tcp::socket& m_to;
    std::vector<char> m_bufs[2];
    std::size_t m_len[2] = {0, 0};
    int m_next_recv = 0;
    int m_next_send = 0;
    int m_filled = 0;
    bool m_receiving = false;
    bool m_sending = false;
    bool m_eof = false;
    bool m_done = false;
    held_meter& m_held;
    end_handler m_ended;
};

// splice(2) through a pipe: the bytes go socket -> pipe -> socket inside the kernel and never through a
// user buffer. The sockets are non-blocking; when neither splice moves anything, the direction waits for
// the readiness of the socket that holds it back (the sender's when the pipe holds bytes, else the
// receiver's), so only one wait is in flight. The pipe's size bounds what the direction holds.
class splice_pump {
  public:
    splice_pump(tcp::socket& from, tcp::socket& to, std::size_t pipe_size, held_meter& held,
                end_handler ended)
        : m_from(from), m_to(to), m_held(held), m_ended(std::move(ended)) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw_errno("pipe2");
        m_pipe_out = unique_fd(fds[0]);
        m_pipe_in = unique_fd(fds[1]);
        const int size = ::fcntl(m_pipe_in.get(), F_SETPIPE_SZ, static_cast<int>(pipe_size));
        if (size < 0) throw_errno("fcntl(F_SETPIPE_SZ)");
        m_capacity = static_cast<std::size_t>(size);
        m_from.non_blocking(true);
        m_to.non_blocking(true);
    }
    std::size_t bound() const { return m_capacity; }
    void start() {
        asio::post(m_from.get_executor(), [this] { pump(); });
    }

  private:
    static constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    // Bytes one turn may move before the thread serves its other work.
    static constexpr std::size_t turn_budget = 4 * MiB;

    void pump() {
        if (m_done) return;
        std::size_t turn = 0;
        for (;;) {
            std::size_t moved = 0;
            if (!fill(moved) || !drain(moved)) return finish(false);
            if (m_eof && m_in_pipe == 0) return finish(true);
            if (moved == 0) break;
            turn += moved;
            if (turn >= turn_budget) return start();
        }
        const auto wait = m_in_pipe > 0 ? tcp::socket::wait_write : tcp::socket::wait_read;
        (m_in_pipe > 0 ? m_to : m_from).async_wait(wait, [this](const error_code& ec) {
            if (ec) return finish(false);
            pump();
        });
    }
    // Socket -> pipe, as much as the pipe takes; false on an error.
    bool fill(std::size_t& moved) {
        if (m_eof || m_in_pipe >= m_capacity) return true;
        const ssize_t n = ::splice(m_from.native_handle(), nullptr, m_pipe_in.get(), nullptr,
                                   m_capacity - m_in_pipe, flags);
        if (n == 0) m_eof = true;
        if (n < 0) return errno == EAGAIN;
        if (n > 0) {
            m_in_pipe += static_cast<std::size_t>(n);
            m_held.add(static_cast<std::size_t>(n));
            moved += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Pipe -> socket, as much as the socket takes; false on an error.
    bool drain(std::size_t& moved) {
        if (m_in_pipe == 0) return true;
        const ssize_t n =
            ::splice(m_pipe_out.get(), nullptr, m_to.native_handle(), nullptr, m_in_pipe, flags);
        if (n < 0) return errno == EAGAIN;
        m_in_pipe -= static_cast<std::size_t>(n);
        m_held.sub(static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
        return true;
    }
    void finish(bool ok) {
        if (m_done) return;
        m_done = true;
        end_direction(m_to, ok, m_ended);
    }

    tcp::socket& m_from;
    tcp::socket& m_to;
    unique_fd m_pipe_out;
    unique_fd m_pipe_in;
    std::size_t m_capacity = 0;
    std::size_t m_in_pipe = 0;
    bool m_eof = false;
    bool m_done = false;
    held_meter& m_held;
    end_handler m_ended;
};

// What a relay reports after a pair has ended.
struct relay_result {
    double cpu_seconds = 0;  // user + system of the relay's threads
    std::size_t bound = 0;   // the most the pair can hold: buffers or pipe capacity, both directions
    std::size_t peak = 0;    // the most it did hold at once
    bool ok = false;
};

// A relay strategy: relays both directions of one connected pair until both have ended, then closes it.
class relay {
  public:
    virtual ~relay() = default;
    // Takes the two connected sockets; runs on the calling thread and any helper thread it starts.
    virtual relay_result run(unique_fd a, unique_fd b) = 0;
};

// A pair relayed by two pumps of one kind, one per direction, each with blocks (or a pipe) of the given
// size. Both sockets are served by the calling thread, or with cross_thread the second socket by a
// helper thread, so that every block crosses between the two.
template <class Pump>
class pair_relay final : public relay {
  public:
    explicit pair_relay(std::size_t size, bool cross_thread = false)
        : m_size(size), m_cross_thread(cross_thread) {}

    relay_result run(unique_fd fd_a, unique_fd fd_b) override {
        asio::io_context ctx_a(1);
        asio::io_context ctx_b(1);
        asio::io_context& home_b = m_cross_thread ? ctx_b : ctx_a;
        tcp::socket a(ctx_a, tcp::v4(), fd_a.release());
        tcp::socket b(home_b, tcp::v4(), fd_b.release());
        auto guard_a = asio::make_work_guard(ctx_a);
        auto guard_b = asio::make_work_guard(home_b);
        std::atomic<int> ended{0};
        std::atomic<bool> failed{false};
        std::atomic<bool> closing{false};
        // Each socket is closed on its own thread, once both directions have ended or one has failed.
        const auto close_pair = [&] {
            if (closing.exchange(true)) return;
            asio::post(ctx_a, [&] {
                error_code ignored;
                a.close(ignored);
                guard_a.reset();
            });
            asio::post(home_b, [&] {
                error_code ignored;
                b.close(ignored);
                guard_b.reset();
            });
        };
        const end_handler on_end = [&](bool ok) {
            if (!ok) failed.store(true);
            if (ended.fetch_add(1) + 1 == 2 || !ok) close_pair();
        };
        held_meter held;
        Pump forward(a, b, m_size, held, on_end);
        Pump backward(b, a, m_size, held, on_end);
        forward.start();
        backward.start();

        double helper_cpu = 0;
        std::thread helper;
        if (m_cross_thread) {
            helper = std::thread([&] {
                placement.enter(thread_placement::relay_helper);
                const double start = thread_cpu_seconds();
                ctx_b.run();
                helper_cpu = thread_cpu_seconds() - start;
            });
        }
        const double start = thread_cpu_seconds();
        ctx_a.run();
        const double cpu = thread_cpu_seconds() - start;
        if (helper.joinable()) helper.join();
        return {cpu + helper_cpu, forward.bound() + backward.bound(), held.peak(), !failed.load()};
    }

  private:
    std::size_t m_size;
    bool m_cross_thread;
};

// The source's byte stream: a pseudo-random pattern whose period is no multiple of any block size, so a
// lost, doubled or reordered block shows at the sink.
class stream_pattern {
  public:
    static constexpr std::size_t period = MiB + 4093;
    static constexpr std::size_t max_chunk = 256 * KiB;

    stream_pattern() : m_bytes(period + max_chunk) {
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = 0; i < period; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            m_bytes[i] = static_cast<char>(x >> 56);
        }
        std::copy_n(m_bytes.begin(), max_chunk, m_bytes.begin() + period);
    }
    // The stream from position pos on, max_chunk bytes of it contiguous.
    const char* at(std::uint64_t pos) const { return m_bytes.data() + pos % period; }

  private:
    std::vector<char> m_bytes;
};

// A sink that stops reading for a while, then reads a trickle, then reads at full speed again.
struct pause_plan {
    bool enabled = false;
    std::uint64_t after = 0;  // bytes read before the pause
    int pause_ms = 0;
    int slow_ms = 0;  // 4 KiB per millisecond for this long after the pause
};

struct source_report {
    std::atomic<std::uint64_t> sent{0};
    bool ok = true;
};

struct sink_report {
    std::uint64_t received = 0;
    bool intact = true;               // every byte equal to the source's
    std::uint64_t max_in_flight = 0;  // sent by the source and not yet read by the sink
    clock_type::time_point end;
};

// Writes total bytes of the pattern as fast as the socket takes them, ends its direction and waits for
// the other one to end.
void run_source(unique_fd fd, const stream_pattern& pattern, std::uint64_t total, source_report& report) {
    std::uint64_t pos = 0;
    while (pos < total) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(stream_pattern::max_chunk, total - pos));
        const ssize_t w = ::send(fd.get(), pattern.at(pos), n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            report.ok = false;
            break;
        }
        pos += static_cast<std::uint64_t>(w);
        report.sent.store(pos, std::memory_order_relaxed);
    }
    ::shutdown(fd.get(), SHUT_WR);
    char drain[4096];
    while (::recv(fd.get(), drain, sizeof(drain), 0) > 0) {
    }
}

// Reads until the end of stream (pausing as planned), comparing every byte with the pattern, then ends
// its own direction.
void run_sink(unique_fd fd, const stream_pattern& pattern, const pause_plan& plan,
              const source_report& source, sink_report& report) {
    std::vector<char> buf(stream_pattern::max_chunk);
    bool paused = false;
    clock_type::time_point slow_until;
    for (;;) {
        std::size_t want = buf.size();
        if (plan.enabled && !paused && report.received >= plan.after) {
            paused = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.pause_ms));
            slow_until = clock_type::now() + std::chrono::milliseconds(plan.slow_ms);
        }
        if (paused && clock_type::now() < slow_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            want = 4 * KiB;
        }
        const ssize_t n = ::recv(fd.get(), buf.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) report.intact = false;
        if (n <= 0) break;
        if (std::memcmp(buf.data(), pattern.at(report.received), static_cast<std::size_t>(n)) != 0)
            report.intact = false;
        report.received += static_cast<std::uint64_t>(n);
        const std::uint64_t sent = source.sent.load(std::memory_order_relaxed);
        if (sent > report.received)
            report.max_in_flight = std::max(report.max_in_flight, sent - report.received);
    }
    report.end = clock_type::now();
    ::shutdown(fd.get(), SHUT_WR);
}

// One pair, start to end: figures of a single run.
struct run_figures {
    double seconds = 0;
    relay_result relay;
    std::uint64_t received = 0;
    bool intact = false;
    std::uint64_t max_in_flight = 0;
};

// Runs a thread whose exception comes back through error.
std::thread guarded_thread(std::exception_ptr& error, std::function<void()> body) {
    return std::thread([&error, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
}

// Streams total bytes from a source to a sink through r (directly when r is null).
run_figures run_once(relay* r, std::uint64_t total, const pause_plan& plan, const stream_pattern& pattern) {
    std::uint16_t sink_port = 0;
    const unique_fd sink_listener = listen_loopback(sink_port);
    unique_fd source_fd, relay_a, relay_b, sink_fd;
    if (r != nullptr) {
        std::uint16_t relay_port = 0;
        const unique_fd relay_listener = listen_loopback(relay_port);
        source_fd = connect_loopback(relay_port);
        relay_a = accept_one(relay_listener);
        relay_b = connect_loopback(sink_port);
        set_nodelay(relay_a);
        set_nodelay(relay_b);
    } else {
        source_fd = connect_loopback(sink_port);
    }
    sink_fd = accept_one(sink_listener);

    source_report source;
    sink_report sink;
    run_figures figures;
    figures.relay.ok = true;
    std::exception_ptr errors[3];
    std::thread sink_thread = guarded_thread(errors[0], [&] {
        placement.enter(thread_placement::sink);
        run_sink(std::move(sink_fd), pattern, plan, source, sink);
    });
    std::thread relay_thread;
    if (r != nullptr) {
        relay_thread = guarded_thread(errors[1], [&] {
            placement.enter(thread_placement::relay_thread);
            figures.relay = r->run(std::move(relay_a), std::move(relay_b));
        });
    }
    const clock_type::time_point start = clock_type::now();
    std::thread source_thread = guarded_thread(errors[2], [&] {
        placement.enter(thread_placement::source);
        run_source(std::move(source_fd), pattern, total, source);
    });
    source_thread.join();
    if (relay_thread.joinable()) relay_thread.join();
    sink_thread.join();
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    figures.seconds = std::chrono::duration<double>(sink.end - start).count();
    figures.received = sink.received;
    figures.intact = sink.intact && sink.received == total && source.ok && figures.relay.ok;
    figures.max_in_flight = sink.max_in_flight;
    return figures;
}

// A strategy's figures over the repeated runs: the best and the median throughput, the least CPU of any
// run, and the paused-sink run.
struct strategy_row {
    std::string name;
    std::unique_ptr<relay> strategy;
    std::vector<double> mib_s;
    double best_cpu_per_gib = 0;
    std::size_t bound = 0;
    std::size_t peak = 0;
    bool intact = true;
    run_figures paused;

    double best() const { return mib_s.empty() ? 0 : *std::max_element(mib_s.begin(), mib_s.end()); }
    double median() const {
        std::vector<double> sorted = mib_s;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    void add_run(const run_figures& f, std::uint64_t total) {
        const double gib = static_cast<double>(total) / (1024.0 * MiB);
        mib_s.push_back(gib * 1024.0 / f.seconds);
        const double cpu_per_gib = f.relay.cpu_seconds / gib;
        if (strategy && (best_cpu_per_gib == 0 || cpu_per_gib < best_cpu_per_gib))
            best_cpu_per_gib = cpu_per_gib;
        bound = f.relay.bound;
        peak = std::max(peak, f.relay.peak);
        intact = intact && f.intact;
    }
};

// The direct connection and one_buffer 64K come first: the references of the ratios. only, when not
// empty, keeps the other strategies whose name contains it.
std::vector<strategy_row> make_rows(const std::string& only) {
    std::vector<strategy_row> rows;
    const auto add = [&](const char* name, std::unique_ptr<relay> r) {
        if (rows.size() >= 2 && !only.empty() && std::string(name).find(only) == std::string::npos) return;
        strategy_row row;
        row.name = name;
        row.strategy = std::move(r);
        rows.push_back(std::move(row));
    };
    add("direct (no relay)", nullptr);
    add("one_buffer 64K", std::make_unique<pair_relay<one_buffer_pump>>(64 * KiB));
    add("one_buffer 256K", std::make_unique<pair_relay<one_buffer_pump>>(256 * KiB));
    add("two_buffers 64K", std::make_unique<pair_relay<two_buffer_pump>>(64 * KiB));
    add("two_buffers 256K", std::make_unique<pair_relay<two_buffer_pump>>(256 * KiB));
    add("splice_pipe 64K", std::make_unique<pair_relay<splice_pump>>(64 * KiB));
    add("splice_pipe 256K", std::make_unique<pair_relay<splice_pump>>(256 * KiB));
    add("splice_pipe 1M", std::make_unique<pair_relay<splice_pump>>(MiB));
    add("cross_thread 64K", std::make_unique<pair_relay<one_buffer_pump>>(64 * KiB, true));
    add("cross_thread 2x64K", std::make_unique<pair_relay<two_buffer_pump>>(64 * KiB, true));
    return rows;
}

// The most the source may be ahead of the sink while the sink pauses: what the socket buffers of each
// hop can hold, plus what the relay holds.
std::uint64_t flight_limit(const strategy_row& row) {
    return (row.strategy ? 2 : 1) * socket_hop_limit() + row.paused.relay.bound;
}

// Every byte arrived in order, the relay held no more than its bound and the rest waited in the kernel's
// socket buffers, whose size is limited: no queue grew anywhere.
bool paused_ok(const strategy_row& row) {
    return row.paused.intact && row.paused.relay.peak <= row.paused.relay.bound &&
           row.paused.max_in_flight <= flight_limit(row);
}

struct options {
    long mib = 1024;
    long repeat = 3;
    long pause_mib = 256;
    long pause_ms = 1000;
    long slow_ms = 500;
    bool pin = false;
    std::string only;

    std::uint64_t total() const { return static_cast<std::uint64_t>(mib) * MiB; }
    std::uint64_t paused_total() const { return static_cast<std::uint64_t>(pause_mib) * MiB; }
    pause_plan plan() const {
        pause_plan p;
        p.enabled = pause_mib > 0;
        p.after = std::min<std::uint64_t>(32 * MiB, paused_total() / 4);
        p.pause_ms = static_cast<int>(pause_ms);
        p.slow_ms = static_cast<int>(slow_ms);
        return p;
    }
};

constexpr const char* table_format = "%-18s %6s %6s %7s %6s %6s %6s %6s %5s | %-6s %6s %6s %6s\n";

void print_row(const strategy_row& row, const strategy_row& direct, const strategy_row& one_buffer,
               const pause_plan& plan) {
    char best[32], median[32], x_direct[32], x_one[32];
    std::snprintf(best, sizeof(best), "%.0f", row.best());
    std::snprintf(median, sizeof(median), "%.0f", row.median());
    std::snprintf(x_direct, sizeof(x_direct), "%.2f", row.best() / direct.best());
    std::snprintf(x_one, sizeof(x_one), "%.2f", row.best() / one_buffer.best());
    char cpu[32] = "-", bound[32] = "-", peak[32] = "-", paused[16] = "-", paused_peak[32] = "-",
         flight[32] = "-", limit[32] = "-";
    if (row.strategy) {
        std::snprintf(cpu, sizeof(cpu), "%.3f", row.best_cpu_per_gib);
        std::snprintf(bound, sizeof(bound), "%zu", row.bound / KiB);
        std::snprintf(peak, sizeof(peak), "%zu", row.peak / KiB);
    }
    if (plan.enabled) {
        std::snprintf(paused, sizeof(paused), "%s", paused_ok(row) ? "ok" : "FAILED");
        if (row.strategy) std::snprintf(paused_peak, sizeof(paused_peak), "%zu", row.paused.relay.peak / KiB);
        std::snprintf(flight, sizeof(flight), "%.1f", static_cast<double>(row.paused.max_in_flight) / MiB);
        std::snprintf(limit, sizeof(limit), "%.0f", static_cast<double>(flight_limit(row)) / MiB);
    }
    std::printf(table_format, row.name.c_str(), best, median, x_direct, x_one, cpu, bound, peak,
                row.intact ? "ok" : "BAD", paused, paused_peak, flight, limit);
}

void print_table(const std::vector<strategy_row>& rows, const options& o) {
    const pause_plan plan = o.plan();
    std::printf("relay of one TCP stream on loopback, %ld MiB, %ld runs each, threads %s\n", o.mib, o.repeat,
                o.pin ? "pinned" : "placed by the scheduler");
    if (plan.enabled) {
        std::printf("paused sink: %ld MiB, stops after %llu MiB for %d ms, then 4 KiB/ms for %d ms\n",
                    o.pause_mib, static_cast<unsigned long long>(plan.after / MiB), plan.pause_ms,
                    plan.slow_ms);
    }
    std::printf(table_format, "strategy", "MiB/s", "MiB/s", "xdirect", "x1buf", "CPU", "bound", "peak",
                "bytes", "paused", "peak", "flight", "limit");
    std::printf(table_format, "", "best", "median", "", "", "s/GiB", "KiB", "KiB", "", "", "KiB", "MiB",
                "MiB");
    for (const strategy_row& row : rows) print_row(row, rows[0], rows[1], plan);
    std::printf(
        "x: best against best. CPU: user+system of the relay's threads per GiB relayed (least of the\n"
        "runs). bound: the most the strategy can hold per pair, both directions (buffers, or pipe\n"
        "capacity); peak: the most it held. flight: the most the source was ahead of the paused sink;\n"
        "limit: the socket buffers of each hop at their largest (tcp_wmem + tcp_rmem maxima) plus the\n"
        "relay's bound.\n");
    std::printf("idle pipes per pair (kernel slab, two pipes, over 1000 pairs):");
    for (const std::size_t size : {64 * KiB, 256 * KiB, MiB}) {
        const double kib = idle_pipe_pair_kib(size);
        char figure[32] = "n/a";
        if (kib >= 0) std::snprintf(figure, sizeof(figure), "%.1f KiB", kib);
        std::printf(" %zuK %s;", size / KiB, figure);
    }
    std::printf("\n");
}

void usage() {
    std::fprintf(
        stderr,
        "usage: relay_bench [--mib N] [--repeat N] [--pause-mib N] [--pause-ms MS] [--slow-ms MS] [--pin]\n"
        "                   [--only TEXT]\n"
        "  --mib N        bytes streamed per run, in MiB (default 1024)\n"
        "  --repeat N     runs per strategy (default 3)\n"
        "  --pause-mib N  bytes of the paused-sink run, in MiB; 0 skips it (default 256)\n"
        "  --pause-ms MS  how long the sink stops reading (default 1000)\n"
        "  --slow-ms MS   how long it then reads 4 KiB per millisecond (default 500)\n"
        "  --pin          keep sink, relay, relay helper and source each on its own CPU (the first\n"
        "                 four the process may use)\n"
        "  --only TEXT    only the strategies whose name contains TEXT (and the two references)\n");
}

// 0 when the arguments are read, else the exit code.
int parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "-h" || key == "--help") return usage(), -1;
        if (key == "--pin") {
            o.pin = true;
            continue;
        }
        if (key == "--only" && i + 1 < argc) {
            o.only = argv[++i];
            continue;
        }
        long* target = key == "--mib"         ? &o.mib
                       : key == "--repeat"    ? &o.repeat
                       : key == "--pause-mib" ? &o.pause_mib
                       : key == "--pause-ms"  ? &o.pause_ms
                       : key == "--slow-ms"   ? &o.slow_ms
                                              : nullptr;
        char* end = nullptr;
        const long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
        if (target == nullptr || end == nullptr || *end != '\0' || value < 0) return usage(), 2;
        *target = value;
        ++i;
    }
    if (o.mib < 1 || o.repeat < 1) return usage(), 2;
    return 0;
}

// The idle-pipe figure opens a few thousand descriptors.
void raise_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Runs every strategy, prints the table; true when every byte of every run arrived and every paused run
// stayed bounded.
bool run_all(const options& o) {
    if (o.pin) placement.enable_pinning();
    const stream_pattern pattern;
    std::vector<strategy_row> rows = make_rows(o.only);
    // The strategies take turns within each round, so that a slow spell of the machine hits all alike.
    for (long round = 0; round < o.repeat; ++round) {
        for (strategy_row& row : rows)
            row.add_run(run_once(row.strategy.get(), o.total(), pause_plan{}, pattern), o.total());
    }
    const pause_plan plan = o.plan();
    if (plan.enabled) {
        for (strategy_row& row : rows)
            row.paused = run_once(row.strategy.get(), o.paused_total(), plan, pattern);
    }
    print_table(rows, o);
    return std::all_of(rows.begin(), rows.end(), [&](const strategy_row& row) {
        return row.intact && (!plan.enabled || paused_ok(row));
    });
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    const int rc = parse_options(argc, argv, o);
    if (rc != 0) return rc < 0 ? 0 : rc;
    raise_file_limit();
    try {
        return run_all(o) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
