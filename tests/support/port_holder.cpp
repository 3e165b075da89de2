// A socket of the test itself that keeps a loopback port busy: listening, held closed, or with its queue
// full.
#include "support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel_test {

port_holder::port_holder(kind k, const std::string& ipv4, std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    // A backlog of 0 still queues one connection.
    if (k != kind::closed && ::listen(m_fd, k == kind::full ? 0 : 4) != 0) return;
    if (k == kind::full && !_fill_queue(a)) return;
    m_port = ntohs(a.sin_port);
}

port_holder::~port_holder() {
    if (m_filler >= 0) ::close(m_filler);
    if (m_fd >= 0) ::close(m_fd);
}

bool port_holder::_fill_queue(const sockaddr_in& address) {
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_filler >= 0 &&
           ::connect(m_filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace zandrel_test
