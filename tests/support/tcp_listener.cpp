// A listener of the test itself on a loopback port the kernel picks.
#include "support/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel_test {

// The zeroed sin_port asks the kernel for a free port, and getsockname reads the chosen one back.
// On any failure the constructor returns with m_port still 0, and an opened socket is closed by
// the destructor.
tcp_listener::tcp_listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(m_fd, SOMAXCONN) != 0) {
        return;
    }
    m_port = ntohs(a.sin_port);
}

tcp_listener::~tcp_listener() {
    if (m_fd >= 0) ::close(m_fd);
}

// The poll restarts with the full timeout after EINTR. The returned client owns the accepted
// descriptor and switches it to non-blocking.
std::unique_ptr<tcp_client> tcp_listener::accept(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return nullptr;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<tcp_client>();
    peer->adopt(fd);
    return peer;
}

}  // namespace zandrel_test
