// Facts about loopback TCP ports: picking a free one, and telling whether a port listens, whose process
// holds the listener and whether it accepts a connection.
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace zandrel_test {
namespace {

// A descriptor closed when the scope ends.
struct fd_guard {
    // A negative fd, as a failed socket() returns, is never closed.
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

bool bind_v6(std::uint16_t port) {
    // The socket closes when bind_v6 returns, so a true result only says ::1 had the port free at
    // that moment; nothing is held.
    fd_guard s{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Socket inodes of the listening entries for port in one of the kernel's TCP tables.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
    // A missing table fails the first getline and adds nothing.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Lines with fewer than ten fields are skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        const auto colon = local.rfind(':');
        // local looks like "0100007F:1F90"; the hex after the last colon is the port, 0x1F90 =
        // 8080. "0A" is LISTEN in the table's hex state codes. Any local address is matched, not
        // only the loopback.
        if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
        // Stored in the form of /proc/<pid>/fd link targets, so listening_by compares plain
        // strings.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert("socket:[" + inode + "]");
    }
}

}  // namespace

std::uint16_t loopback::free_port(bool both_families) {
    // Repeated attempts only matter with both_families: each attempt takes a fresh IPv4 port and
    // tries again while that port is taken on ::1.
    for (int attempt = 0; attempt < 50; ++attempt) {
        fd_guard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        // A failed socket, bind or getsockname returns 0 at once without another attempt.
        if (s.fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return 0;
        }
        const std::uint16_t port = ntohs(a.sin_port);
        // The IPv4 socket stays bound while ::1 is tried. Both are closed before the caller gets
        // the port, so the port is free, not reserved.
        if (!both_families || bind_v6(port)) return port;
    }
    return 0;
}

bool loopback::listening_by(pid_t pid, std::uint16_t port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    // With no listener on the port, the process's descriptors are not read at all.
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && inodes.count(target.string()) != 0) return true;
    }
    return false;
}

bool loopback::accepts(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& address) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // IPv4 is tried first, then IPv6: "::1" goes to the IPv6 socket, while a name like "localhost"
    // parses as neither and gives false.
    const bool is_v4 = ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1;
    if (!is_v4 && ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return false;
    // Non-blocking, so connect returns at once and poll bounds the wait by timeout.
    fd_guard s{::socket(is_v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    const int connected = is_v4 ? ::connect(s.fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
                                : ::connect(s.fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    // A loopback connect may complete at once.
    if (connected == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd, POLLOUT, 0};
    // poll gives 0 on time-out and -1 on error, and both count as not accepting.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT is also reported for a failed connect, so SO_ERROR tells a refused connection from a
    // completed one.
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool loopback::wait_accepting(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Pauses grow 2, 4, 8, 16, 32, then stay at 50 ms. Each accepts() may itself wait up to 1000
    // ms, so the total can pass timeout by one attempt and one pause.
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        if (accepts(port)) return true;
        // The clock is checked after each attempt, so even a zero timeout makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace zandrel_test
