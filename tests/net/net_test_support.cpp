// Shared helpers of the framework tests.
#include "net_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkbtpnone/ovkbtpnone.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovkntptcp/ovkntptcp.h"

namespace nettest {

namespace {

// Makes init_process run its set-up once per process, however many services are built.
std::once_flag g_init_once;

int _remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0: a negative poll timeout would block without end, while 0 only checks
    // readiness.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void init_process() {
    // The environment is set before the log starts and before any service reads its configuration.
    // A failed mkdir (such as an existing directory) is ignored.
    std::call_once(g_init_once, [] {
        // The log goes to the build tree, never to the user's own state directory.
        const std::string dir = std::string(ZANDREL_BINARY_DIR) + "/tests/net-state";
        ::mkdir(dir.c_str(), 0700);
        ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
        const std::string config = std::string(ZANDREL_BINARY_DIR) + "/tests/net-config";
        ::mkdir(config.c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ovkcppbase::ovkdbglog::init(dir);
        // The retry test expects ovkmd::circle_limit() to read back this 50.
        ovkcppbase::ovkenv::set_string("empty.circle.limit.count", "50");
        ovkcppbase::ovkenv::set_string("empty.circle.sleep.time", "1000");
    });
}

std::string unique_nsid(const std::string& stem) {
    static std::atomic<int> counter{0};
    // The counter is shared across threads. For example, the first unique_nsid("handover") gives
    // "nsid.test.handover.1".
    return "nsid.test." + stem + "." + std::to_string(++counter);
}

int register_service(const service_options& o) {
    // The service uses db.none databases. The http option picks the HTTP transport and framing;
    // otherwise the TCP ones with btp.none.
    ovkcppnet::_st_netsrv_conf conf;
    conf.nsid = o.nsid;
    conf.rdbi.db_id = "db.none";
    conf.ldbi.db_id = "db.none";
    conf.ntp.name = o.http ? "ntp.http" : "ntp.tcp";
    conf.btp.name = o.http ? "btp.http" : "btp.none";
    conf.ssl_on_accept = o.ssl_on_accept;
    conf.md.name = "md.general";
    conf.iocp_size = o.iocp_size;
    conf.iocp_share = o.iocp_share;
    conf.worker_count = o.worker_count;
    if (o.listen) {
        conf.ipaddrs = {"127.0.0.1"};
        // Port 0 lets the system choose; service::port reads it back through listen_ports.
        conf.ports = {0};
    }
    conf.recv_bufsize = o.recv_bufsize;
    conf.send_bufsize = o.send_bufsize;
    conf.connect_timeout = o.connect_timeout;
    conf.send_timeout = o.send_timeout;
    conf.recv_timeout = o.recv_timeout;
    conf.max_connections = o.max_connections;
    // Each module's bsid is its route id and its name gets the "test." prefix. The factory is
    // attached in the registration loop below.
    for (const auto& m : o.modules) {
        ovkcppnet::_st_module_conf row;
        row.name = "test." + m.first;
        row.bsid = m.first;
        conf.modules[m.first] = row;
    }
    using ovkcppnet::ovknetsrv;
    ovknetsrv::add(conf);
    // Components are registered in the order ldbi, rdbi, ntp, btp, md, and modules come after. The
    // first failure returns -1.
    if (ovknetsrv::register_ldbi(o.nsid) != 0 || ovknetsrv::register_rdbi(o.nsid) != 0 ||
        ovknetsrv::register_ntp(o.nsid,
                                o.http ? &ovkcppnet::ovkntphttp_create : &ovkcppnet::ovkntptcp_create) != 0 ||
        ovknetsrv::register_btp(
            o.nsid, o.http ? &ovkcppnet::ovkbtphttp_create : &ovkcppnet::ovkbtpnone_create) != 0 ||
        ovknetsrv::register_md(o.nsid) != 0) {
        return -1;
    }
    for (const auto& m : o.modules) {
        ovkcppnet::_st_module_reg reg;
        reg.module = conf.modules[m.first];
        reg.module.note = "test module " + m.first;
        reg.create = m.second;
        if (ovknetsrv::register_module(o.nsid, reg) != 0) return -1;
    }
    return 0;
}

// started() is true only when registration and create both returned 0, so tests assert on it
// before using the port.
service::service(service_options options) : m_options(std::move(options)) {
    init_process();
    if (register_service(m_options) == 0) m_started = create() == 0;
}

service::~service() {
    // Runs even when the service never started.
    destroy();
}

int service::create() {
    // create and destroy may be called again on the same nsid, and m_started follows the last
    // call.
    const int rc = ovkcppnet::ovknetsrv::create(m_options.nsid, ovkcppnet::session_callback());
    m_started = rc == 0;
    return rc;
}

void service::destroy() {
    ovkcppnet::ovknetsrv::destroy(m_options.nsid);
    m_started = false;
}

std::uint16_t service::port() const {
    const auto ports = ovkcppnet::ovknetsrv::listen_ports(m_options.nsid);
    // Returns 0 when the service has no listening port, as with listen false.
    return ports.empty() ? 0 : ports.front();
}

tcp_client::tcp_client(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On a failed socket or connect, the fd is -1 and connected() is false.
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // TCP_NODELAY sends small writes at once instead of holding them back.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

tcp_client::~tcp_client() {
    close();
}

tcp_client::tcp_client(tcp_client&& other) noexcept : m_fd(other.m_fd) {
    // The source is left at -1, so its destructor does not close the moved descriptor.
    other.m_fd = -1;
}

tcp_client& tcp_client::operator=(tcp_client&& other) noexcept {
    // The self check keeps a self-move from closing its own descriptor.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

bool tcp_client::send_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. EINTR is
        // retried; 0 or any other error gives false.
        const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string tcp_client::recv_exact(std::size_t n, std::chrono::milliseconds limit) {
    return read_exact(m_fd, n, limit);
}

bool tcp_client::wait_closed(std::chrono::milliseconds limit) {
    return wait_fd_closed(m_fd, limit);
}

bool tcp_client::readable_within(std::chrono::milliseconds limit) {
    pollfd p{m_fd, POLLIN, 0};
    // Any returned event counts, POLLHUP and POLLERR included.
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

void tcp_client::shutdown_send() {
    ::shutdown(m_fd, SHUT_WR);
}

void tcp_client::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string read_exact(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    // recv asks only for the bytes still missing, so nothing past n is consumed. A timeout, end of
    // stream or error stops the loop early; with n 100 and a peer that sends 60 and closes, 60
    // bytes come back.
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, _remaining_ms(deadline));
        if (ready <= 0) break;
        const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

bool wait_fd_closed(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, _remaining_ms(deadline));
        if (ready <= 0) return false;
        // Data is read away and discarded. An end of stream, ECONNRESET or EPIPE means closed;
        // another error or a timeout gives false.
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET || errno == EPIPE;
    }
}

end_kind wait_end(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, _remaining_ms(deadline));
        if (ready <= 0) return end_kind::none;
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got == 0) return end_kind::fin;
        // Unlike wait_fd_closed, EPIPE and other errors give none; only ECONNRESET is a reset.
        if (got < 0) return errno == ECONNRESET ? end_kind::reset : end_kind::none;
    }
}

int fill_accept_queue(std::uint16_t port, std::vector<int>& fillers, const char* address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return -1;
    // Up to 16 non-blocking connects are tried. Each that turns writable within 300 ms is kept in
    // fillers. If all 16 connect, the queue was never full and -1 is returned.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) {
            // This one hangs: the queue is full from here on.
            ::close(fd);
            return 0;
        }
        fillers.push_back(fd);
    }
    return -1;
}

raw_listener::raw_listener(int backlog, const char* address) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 binds a port from the system, read back by getsockname. On any failure m_fd is -1 and
    // m_port stays 0.
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_fd, backlog) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
}

raw_listener::~raw_listener() {
    if (m_fd >= 0) ::close(m_fd);
}

int raw_listener::accept_one(std::chrono::milliseconds limit) {
    pollfd p{m_fd, POLLIN, 0};
    // poll bounds the wait, so accept4 does not block past limit. accept4's own failure also
    // returns -1.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int thread_count() {
    static std::once_flag settle;
    // Starts and joins an empty thread on the first call only.
    std::call_once(settle, [] { std::thread([] {}).join(); });
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            // Each entry of /proc/self/task is one thread; "." and ".." are skipped. An unreadable
            // directory gives 0.
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count;
}

}  // namespace nettest
