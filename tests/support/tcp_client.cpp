// A raw TCP connection for tests that speak bytes to a server themselves: connect, send, read a given
// amount, up to a delimiter or until the peer closes, each bounded by a time-out (poll on a non-blocking
// socket).
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zandrel_test {

// The destructor closes the descriptor, so a client owns its socket, including one handed over by
// adopt.
tcp_client::~tcp_client() {
    close();
}

// Calling connect again first drops any earlier socket and resets the error and the time-out and
// peer-closed flags, so nothing is left over from the last connection.
bool tcp_client::connect(std::uint16_t port, ms timeout, const std::string& host) {
    close();
    m_error.clear();
    m_timed_out = false;
    m_peer_closed = false;

    sockaddr_storage addr{};
    socklen_t addrlen = 0;
    // v4 and v6 both point into the same sockaddr_storage, and only the view whose inet_pton
    // succeeds is filled. For example, "::1" fails the IPv4 parse, then matches IPv6 and gives
    // addrlen = sizeof(sockaddr_in6). A name such as "localhost" matches neither and is rejected,
    // because no name lookup is done.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addrlen = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addrlen = sizeof *v6;
    } else {
        m_error = "not an address literal: " + host;
        return false;
    }

    // The family comes from the branch above. The socket is non-blocking so that connect returns
    // at once with EINPROGRESS and the handshake wait can be bounded by poll.
    m_fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        m_error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // TCP_NODELAY sends each small write at once instead of holding it back to join later writes.
    // The setsockopt results are not checked.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (m_receive_buffer > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receive_buffer, sizeof m_receive_buffer);
    }
    // On loopback, connect may complete at once. In that case the function returns true without
    // polling.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), addrlen) != 0) {
        if (errno != EINPROGRESS) {
            m_error = std::string("connect: ") + std::strerror(errno);
            close();
            return false;
        }
        // The socket turns writable when the handshake ends, whether it succeeded or failed. The
        // outcome is then read from SO_ERROR below.
        if (!_wait(POLLOUT, std::chrono::steady_clock::now() + timeout)) {
            close();
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            m_error = std::string("connect: ") + std::strerror(err);
            close();
            return false;
        }
    }
    return true;
}

// Ownership of fd passes to this object, which closes it in close or the destructor. O_NONBLOCK is
// added so reads and sends take the same poll-driven paths as a connected socket.
void tcp_client::adopt(int fd) {
    close();
    m_error.clear();
    m_timed_out = false;
    m_peer_closed = false;
    m_fd = fd;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

// The remaining time is recomputed on each pass, so EINTR retries and the one-second poll slices
// never stretch the deadline. For example, with 2500 ms left and no events, it polls 1000, about
// 1000, then about 500 ms. The duration_cast truncates, so under 1 ms left counts as timed out.
bool tcp_client::_wait(short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_timed_out = true;
            m_error = "timed out";
            return false;
        }
        pollfd p{m_fd, events, 0};
        // Capping the slice at 1000 ms also keeps the value passed to poll within int range for
        // very long time-outs.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            m_error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // Errors and hang-ups are reported by the read or write that follows.
        if (n == 1) return true;
    }
}

// One deadline covers the whole of data, however many partial sends it takes. MSG_NOSIGNAL makes a
// closed peer show up as a send error instead of a SIGPIPE that would end the test process.
bool tcp_client::send_all(std::string_view data, ms timeout) {
    m_error.clear();
    m_timed_out = false;
    if (m_fd < 0) {
        m_error = "not connected";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
        const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer is not an error: it waits for room until the shared deadline, then
        // retries the remaining bytes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!_wait(POLLOUT, deadline)) return false;
            continue;
        }
        m_error = std::string("send: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// This is the common start of the three recv methods. peer_closed, timed_out and error afterwards
// describe only the read that follows.
bool tcp_client::_begin_read() {
    m_error.clear();
    m_timed_out = false;
    m_peer_closed = false;
    if (m_fd >= 0) return true;
    m_error = "not connected";
    return false;
}

// max caps the total size of out, not this one call: want = min(65536, max - out.size()). For
// example, recv_exact(100) with 40 bytes held asks for 60. Callers keep out.size() < max before
// calling.
bool tcp_client::_read_some(std::string& out, std::size_t max) {
    char buffer[65536];
    const std::size_t want = std::min(sizeof buffer, max - out.size());
    const ssize_t n = ::recv(m_fd, buffer, want, 0);
    if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0) {
        m_peer_closed = true;
        return false;
    }
    // A wake-up with nothing to read, or an interrupted recv, returns true so the caller polls
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // A reset counts as the peer closing, but unlike end of stream it also sets an error text.
    if (errno == ECONNRESET) m_peer_closed = true;
    m_error = std::string("recv: ") + std::strerror(errno);
    return false;
}

// On a short result, timed_out(), peer_closed() and error() tell which of the three ended the
// read.
std::string tcp_client::recv_exact(std::size_t n, ms timeout) {
    std::string out;
    if (!_begin_read()) return out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        if (!_wait(POLLIN, deadline) || !_read_some(out, n)) break;
    }
    return out;
}

std::string tcp_client::recv_until(std::string_view delimiter, ms timeout, std::size_t max) {
    std::string out;
    if (!_begin_read()) return out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads one byte at a time so that nothing after the delimiter is taken from the socket.
    while (out.size() < max) {
        // The delimiter check comes before each read, so the loop stops as soon as the bytes end
        // with it. An empty delimiter matches at once and returns an empty string. Reaching max
        // without the delimiter returns max bytes.
        if (out.size() >= delimiter.size() &&
            std::string_view(out).substr(out.size() - delimiter.size()) == delimiter) {
            break;
        }
        // Passing out.size() + 1 as the cap makes _read_some ask for exactly one byte.
        if (!_wait(POLLIN, deadline) || !_read_some(out, out.size() + 1)) break;
    }
    return out;
}

// A complete read is shown by peer_closed() being true. With the default max of SIZE_MAX, each
// recv asks for the full 64 KiB buffer.
std::string tcp_client::recv_until_close(ms timeout, std::size_t max) {
    std::string out;
    if (!_begin_read()) return out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < max) {
        if (!_wait(POLLIN, deadline) || !_read_some(out, max)) break;
    }
    return out;
}

bool tcp_client::shutdown_write() {
    if (m_fd < 0 || ::shutdown(m_fd, SHUT_WR) != 0) {
        m_error = m_fd < 0 ? "not connected" : std::string("shutdown: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Setting m_fd to -1 makes a second close, abort or the destructor do nothing. The error text and
// flags are left unchanged.
void tcp_client::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void tcp_client::abort() {
    if (m_fd < 0) return;
    // Linger on with a zero time makes the close below reset the connection and discard any unsent
    // data.
    const linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

}  // namespace zandrel_test
