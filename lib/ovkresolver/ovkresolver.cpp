// One host-name lookup (the hosts file, then the name servers, as /etc/resolv.conf and nsswitch.conf say)
// that never blocks its caller and can be dropped at any moment: the caller waits on the lookup's
// descriptors, in its own poll or event loop, and hands the ready ones back; destroying the object abandons
// the lookup at once, so nobody ever waits for a name server that does not answer.
#include "ovkresolver/ovkresolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace ovkcppbase {

namespace {

bool library_ready() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status == ARES_SUCCESS;
}

boost::asio::ip::tcp::endpoint endpoint_of(const sockaddr* address, std::uint16_t port) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return {boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)), port};
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
    return {boost::asio::ip::address_v6(bytes, v6->sin6_scope_id), port};
}

}  // namespace

ovkresolver::ovkresolver(const std::string& host, std::uint16_t port, int family, watch_fn watch)
    : m_watch(std::move(watch)), m_port(port) {
    if (!library_ready()) {
        _fail("the resolver library cannot start");
        return;
    }
    ares_options options{};
    options.sock_state_cb = &ovkresolver::_on_socket_state;
    options.sock_state_cb_data = this;
    const int status = ares_init_options(&m_channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
        m_channel = nullptr;
        _fail(ares_strerror(status));
        return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // A name found in the hosts file or a numeric address completes inside this call.
    ares_getaddrinfo(m_channel, host.c_str(), nullptr, &hints, &ovkresolver::_on_result, this);
}

ovkresolver::~ovkresolver() {
    if (m_channel == nullptr) return;
    // The lookup's callbacks still run while the channel goes (its sockets close, the query ends as
    // destroyed): every member they touch lives until then.
    m_abandoning = true;
    ares_destroy(m_channel);
}

void ovkresolver::poll_set(std::vector<pollfd>& fds) const {
    for (const auto& [fd, events] : m_sockets) fds.push_back({fd, events, 0});
}

int ovkresolver::timeout_ms() const {
    if (m_done || m_channel == nullptr) return -1;
    timeval left{};
    if (ares_timeout(m_channel, nullptr, &left) == nullptr) return -1;
    const long long ms = static_cast<long long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void ovkresolver::process(int readable_fd, int writable_fd) {
    if (m_done || m_channel == nullptr) return;
    ares_process_fd(m_channel, readable_fd < 0 ? ARES_SOCKET_BAD : readable_fd,
                    writable_fd < 0 ? ARES_SOCKET_BAD : writable_fd);
}

ovkresolver::wait_end ovkresolver::wait(int abort_fd, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::vector<pollfd> fds;
    while (!m_done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return wait_end::timed_out;
        int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (const int own = timeout_ms(); own >= 0) wait = std::min(wait, own);
        fds.clear();
        fds.push_back({abort_fd, POLLIN, 0});
        poll_set(fds);
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) return wait_end::failed;
        if (fds[0].revents != 0) return wait_end::aborted;
        if (ready <= 0) {
            process(-1, -1);
            continue;
        }
        process_ready(fds, 1);
    }
    return wait_end::done;
}

void ovkresolver::process_ready(const std::vector<pollfd>& fds, std::size_t first) {
    for (std::size_t i = first; i < fds.size() && !m_done; ++i) {
        const short seen = fds[i].revents;
        if (seen == 0) continue;
        process((seen & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : -1,
                (seen & (POLLOUT | POLLERR | POLLHUP)) != 0 ? fds[i].fd : -1);
    }
}

void ovkresolver::_on_socket_state(void* self, int fd, int readable, int writable) {
    auto* me = static_cast<ovkresolver*>(self);
    const short events = static_cast<short>((readable != 0 ? POLLIN : 0) | (writable != 0 ? POLLOUT : 0));
    if (events == 0) {
        me->m_sockets.erase(fd);
    } else {
        me->m_sockets[fd] = events;
    }
    if (me->m_watch) me->m_watch(fd, readable != 0, writable != 0);
}

void ovkresolver::_on_result(void* self, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* me = static_cast<ovkresolver*>(self);
    if (me->m_abandoning) {
        if (result != nullptr) ares_freeaddrinfo(result);
        return;
    }
    me->_finish(status, result);
}

void ovkresolver::_finish(int status, ares_addrinfo* result) {
    if (status == ARES_SUCCESS && result != nullptr) {
        for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_family == AF_INET || node->ai_family == AF_INET6) {
                m_endpoints.push_back(endpoint_of(node->ai_addr, m_port));
            }
        }
        std::stable_partition(m_endpoints.begin(), m_endpoints.end(),
                              [](const auto& e) { return e.address().is_v4(); });
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    if (m_endpoints.empty()) {
        _fail(status == ARES_SUCCESS ? "no address" : ares_strerror(status));
        return;
    }
    m_done = true;
}

void ovkresolver::_fail(const std::string& why) {
    m_error = why;
    m_done = true;
}

}  // namespace ovkcppbase
