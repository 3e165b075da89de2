// Loopback echo benchmark of the network framework: many connections exchanging small messages, one
// connection's round-trip latency and one bulk stream, each measured through a framework echo service
// and through a minimal plain-asio echo server in the same run, printed side by side with ratios.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ovkbtpnone/ovkbtpnone.h"
#include "ovkenv/ovkenv.h"
#include "ovkmd/ovkmodule.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntptcp/ovkntptcp.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace ovkcppnet;

// Echo through the framework: one receive and one send in flight, received buffers handed to the send
// by exchanging them (no copy).
class bench_echo_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    // Accept starts the first receive. Each receive is echoed at once, or deferred until the send
    // in flight completes, so two sends never overlap on one session.
    int process(ovksession* s) override {
        switch (s->na) {
            case naNetworkActionWithAccept:
                return btp()->async_recv_some(s, 1);
            case naNetworkActionWithReceive:
                if (m_sending) {
                    m_pending = true;  // the bytes wait in the receive buffer for the send to finish
                    return 0;
                }
                return _forward(s);
            case naNetworkActionWithSend:
                // When a send completes, any receive that arrived meanwhile is forwarded now, so
                // no data waits longer than one send.
                m_sending = false;
                if (m_pending) {
                    m_pending = false;
                    return _forward(s);
                }
                return 0;
            default:
                return 0;
        }
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        // nothrow new returns null on allocation failure instead of throwing into the framework.
        return new (std::nothrow) bench_echo_module(b, id, t2, n, t4);
    }

  private:
    int _forward(ovksession* s) {
        // Must come before async_send_body, which sends what this swap placed on the send side.
        s->swap_recv_with_send_of(s);
        m_sending = true;
        // If the send cannot start, -1 is returned with m_sending still set. Otherwise the next
        // receive is started at once, so a receive and a send overlap.
        if (btp()->async_send_body(s) != 0) return -1;
        return btp()->async_recv_some(s, 1);
    }
    bool m_sending = false;
    bool m_pending = false;
};

// The reference: a minimal asio echo server on one thread.
class plain_echo_server {
  public:
    // Port 0 lets the kernel pick a free loopback port; port() reads it back.
    plain_echo_server() : m_acceptor(m_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // The first accept is queued before the thread starts, so run() has work and does not
        // return at once.
        _accept();
        m_thread = std::thread([this] { m_ctx.run(); });
    }
    ~plain_echo_server() {
        // stop makes run() return even with accepts and reads pending, so join cannot hang.
        m_ctx.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

  private:
    struct conn : std::enable_shared_from_this<conn> {
        explicit conn(tcp::socket s) : sock(std::move(s)) {}
        void read() {
            sock.async_read_some(asio::buffer(buf),
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                     if (ec) return;
                                     // async_write sends all n bytes before the next read starts,
                                     // so buf is never overwritten while it is being sent.
                                     asio::async_write(self->sock, asio::buffer(self->buf, n),
                                                       [self](boost::system::error_code wec, std::size_t) {
                                                           if (!wec) self->read();
                                                       });
                                 });
        }
        tcp::socket sock;
        char buf[65535];
    };
    void _accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<conn>(std::move(s))->read();
            }
            // The accept is re-armed whether or not this one failed, so one error does not stop
            // the server.
            _accept();
        });
    }
    asio::io_context m_ctx{1};
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

struct pingpong_result {
    double msgs_per_sec = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// conns connections each sending msg_size bytes and waiting for their echo, for the given time.
pingpong_result run_pingpong(std::uint16_t port, int conns, std::size_t msg_size,
                             std::chrono::milliseconds span) {
    struct client {
        explicit client(asio::io_context& ctx) : sock(ctx) {}
        tcp::socket sock;
        std::vector<char> out, in;
        clock_type::time_point sent;
    };
    asio::io_context ctx{1};
    std::vector<std::unique_ptr<client>> clients;
    std::vector<double> samples;
    // Reserving about a million samples keeps push_back from reallocating during most
    // measurements.
    samples.reserve(1 << 20);
    std::uint64_t done = 0;
    clock_type::time_point deadline;
    // std::function lets the lambda call itself from its completion handlers. Everything captured
    // by reference lives until ctx.run() returns below.
    std::function<void(client*)> round = [&](client* c) {
        c->sent = clock_type::now();
        // Each client has one write and then one read outstanding; the read waits for the whole
        // msg_size echo.
        asio::async_write(c->sock, asio::buffer(c->out), [&, c](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            asio::async_read(
                c->sock, asio::buffer(c->in), [&, c](boost::system::error_code rec, std::size_t) {
                    if (rec) return;
                    const auto now = clock_type::now();
                    // The sample spans from before the write to the complete echo, in
                    // microseconds.
                    samples.push_back(std::chrono::duration<double, std::micro>(now - c->sent).count());
                    ++done;
                    // A client stops after the round that ends past the deadline. run() returns
                    // once every client has stopped, so the span can overrun by one round trip.
                    if (now < deadline) round(c);
                });
        });
    };
    for (int i = 0; i < conns; ++i) {
        auto c = std::make_unique<client>(ctx);
        c->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        c->sock.set_option(tcp::no_delay(true));
        // Each client sends its own letter by index; client 27, for example, sends 'b'.
        c->out.assign(msg_size, static_cast<char>('a' + i % 26));
        c->in.resize(msg_size);
        clients.push_back(std::move(c));
    }
    // Warm-up, then measure.
    deadline = clock_type::now() + std::chrono::milliseconds(300);
    for (auto& c : clients) round(c.get());
    ctx.run();
    // restart is required before the context can run again after run() returned.
    ctx.restart();
    // Warm-up rounds are discarded, so connection set-up and cold caches do not count.
    samples.clear();
    done = 0;
    const auto start = clock_type::now();
    deadline = start + span;
    for (auto& c : clients) round(c.get());
    ctx.run();
    // Elapsed time runs to the last echo, which may come past the span, so the rate uses the
    // measured seconds.
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    pingpong_result r;
    r.msgs_per_sec = static_cast<double>(done) / secs;
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // The median is the sorted element at size/2: element 500 of 1000 samples.
        r.p50_us = samples[samples.size() / 2];
        // p99 is at size*99/100, which is 990 of 1000. min keeps the index in range, and one
        // sample gives index 0.
        r.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return r;
}

// One connection streaming total bytes while reading the echo back; MB/s of echoed bytes.
double run_bulk(std::uint16_t port, std::size_t total) {
    asio::io_context ctx{1};
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    sock.set_option(tcp::no_delay(true));
    std::vector<char> out(256 * 1024, 'x');
    std::vector<char> in(256 * 1024);
    std::size_t sent = 0;
    std::size_t received = 0;
    std::function<void()> write_more = [&] {
        if (sent >= total) return;
        const std::size_t n = std::min(out.size(), total - sent);
        asio::async_write(sock, asio::buffer(out.data(), n),
                          [&, n](boost::system::error_code ec, std::size_t) {
                              if (ec) return;
                              sent += n;
                              write_more();
                          });
    };
    std::function<void()> read_more = [&] {
        // Reading runs alongside writing. If the echo were not drained, the server's sends would
        // fill the socket buffers and the writes would stall.
        sock.async_read_some(asio::buffer(in), [&](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            received += n;
            // The run ends when every echoed byte has arrived or on an error, not when writing
            // ends; only received bytes count.
            if (received < total) read_more();
        });
    };
    const auto start = clock_type::now();
    write_more();
    read_more();
    ctx.run();
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // The result is in decimal megabytes: 1 GiB echoed in 2 s gives about 536.9 MB/s.
    return static_cast<double>(received) / secs / 1e6;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // This is the user plus system time of the whole process, including the framework's threads
    // and the plain server's thread.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int start_framework_service(const std::string& nsid, std::uint32_t iocp, std::uint32_t workers) {
    _st_netsrv_conf conf;
    conf.nsid = nsid;
    conf.rdbi.db_id = conf.ldbi.db_id = "db.none";
    conf.ntp.name = "ntp.tcp";
    conf.btp.name = "btp.none";
    conf.md.name = "md.general";
    conf.iocp_size = iocp;
    conf.worker_count = workers;
    conf.ipaddrs = {"127.0.0.1"};
    // Port 0 lets the system choose; main reads the bound port back through listen_ports.
    conf.ports = {0};
    conf.recv_bufsize = conf.send_bufsize = 65535;
    conf.connect_timeout = 8;
    conf.send_timeout = conf.recv_timeout = 86400;
    conf.max_connections = 65535;
    _st_module_conf row;
    row.name = "bench.echo";
    row.bsid = "0x0b-0x01-s";
    conf.modules[row.bsid] = row;
    ovknetsrv::add(conf);
    // Each component is registered before create. The first failure stops set-up with -1, and
    // nothing is created.
    if (ovknetsrv::register_ldbi(nsid) != 0 || ovknetsrv::register_rdbi(nsid) != 0 ||
        ovknetsrv::register_ntp(nsid, &ovkntptcp_create) != 0 ||
        ovknetsrv::register_btp(nsid, &ovkbtpnone_create) != 0 || ovknetsrv::register_md(nsid) != 0) {
        return -1;
    }
    _st_module_reg reg;
    reg.module = row;
    reg.create = &bench_echo_module::create;
    if (ovknetsrv::register_module(nsid, reg) != 0) return -1;
    return ovknetsrv::create(nsid, session_callback());
}

void print_row(const char* what, double framework, double plain, const char* unit) {
    std::printf("%-34s %12.1f %12.1f %8.2f   %s\n", what, framework, plain,
                plain > 0 ? framework / plain : 0.0, unit);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    int conns = 64;
    std::size_t bulk_mb = 1024;
    std::uint32_t iocp = 8;
    std::uint32_t workers = 16;
    bool bulk_only = false;
    // --bulk-only takes no value, so it is searched for on its own.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bulk-only") == 0) bulk_only = true;
    }
    // Arguments are read as key/value pairs from the first one on. A lone flag shifts the pairing,
    // so --bulk-only must come last. Unknown keys are ignored, and a non-numeric value reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--seconds") seconds = static_cast<int>(value);
        if (key == "--conns") conns = static_cast<int>(value);
        if (key == "--bulk-mb") bulk_mb = static_cast<std::size_t>(value);
        if (key == "--iocp") iocp = static_cast<std::uint32_t>(value);
        if (key == "--workers") workers = static_cast<std::uint32_t>(value);
    }
    ovkcppbase::ovkenv::set_string("empty.circle.limit.count", "40960");
    ovkcppbase::ovkenv::set_string("empty.circle.sleep.time", "300");
    const std::string nsid = "nsid.bench.echo";
    if (start_framework_service(nsid, iocp, workers) != 0) {
        std::fprintf(stderr, "the framework echo service did not start\n");
        return 1;
    }
    const std::uint16_t fw_port = ovknetsrv::listen_ports(nsid).at(0);
    plain_echo_server plain;

    // An idle service: its I/O threads and workers must all be asleep.
    if (bulk_only) {
        // For profiling the framework's stream path alone.
        std::printf("bulk stream %zu MiB through the framework: %.1f MB/s\n", bulk_mb,
                    run_bulk(fw_port, bulk_mb << 20));
        ovknetsrv::destroy_all();
        return 0;
    }
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // This is process CPU over 2 s of sleep as a percentage of one core: 0.1 s used gives 5.
    const double idle_cpu = (cpu_seconds() - cpu0) / 2.0 * 100.0;

    const auto span = std::chrono::seconds(seconds);
    // The runs are sequential, each against a server with no other load, the framework first in
    // each pair.
    const pingpong_result fw_many = run_pingpong(fw_port, conns, 64, span);
    const pingpong_result pl_many = run_pingpong(plain.port(), conns, 64, span);
    const pingpong_result fw_one = run_pingpong(fw_port, 1, 64, span);
    const pingpong_result pl_one = run_pingpong(plain.port(), 1, 64, span);
    // The shift converts MiB to bytes: the default 1024 gives 1 GiB.
    const double fw_bulk = run_bulk(fw_port, bulk_mb << 20);
    const double pl_bulk = run_bulk(plain.port(), bulk_mb << 20);

    std::printf("loopback echo: framework (%u I/O contexts, %u workers) vs plain asio (1 thread)\n", iocp,
                workers);
    std::printf("%-34s %12s %12s %8s\n", "", "framework", "plain asio", "ratio");
    char label[96];
    std::snprintf(label, sizeof(label), "%d conns x 64 B: messages/s", conns);
    print_row(label, fw_many.msgs_per_sec, pl_many.msgs_per_sec, "msg/s (higher is better)");
    std::snprintf(label, sizeof(label), "%d conns x 64 B: round trip p50", conns);
    print_row(label, fw_many.p50_us, pl_many.p50_us, "us (lower is better)");
    std::snprintf(label, sizeof(label), "%d conns x 64 B: round trip p99", conns);
    print_row(label, fw_many.p99_us, pl_many.p99_us, "us (lower is better)");
    print_row("1 conn x 64 B: round trip p50", fw_one.p50_us, pl_one.p50_us, "us (lower is better)");
    print_row("1 conn x 64 B: round trip p99", fw_one.p99_us, pl_one.p99_us, "us (lower is better)");
    std::snprintf(label, sizeof(label), "bulk stream %zu MiB: throughput", bulk_mb);
    print_row(label, fw_bulk, pl_bulk, "MB/s (higher is better)");
    std::printf("%-34s %12.2f %% of one core\n", "idle framework service CPU", idle_cpu);
    // destroy_all stops the framework service; the plain server is stopped by its destructor when
    // main returns.
    ovknetsrv::destroy_all();
    return 0;
}
