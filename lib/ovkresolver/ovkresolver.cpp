// One host-name lookup answered as the system answers it: the C library's getaddrinfo (nsswitch.conf's
// sources, resolv.conf's search list, options and time-outs) on a detached thread of its own, so that its
// caller never blocks: the caller waits on the lookup's descriptor, in its own poll or event loop, and
// destroying the object abandons the lookup at once. The thread and the caller share the request and
// whichever finishes last frees it, so a lookup left behind touches nothing of its caller's.
#include "ovkresolver/ovkresolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux_process.h"

namespace ovkcppbase {

// Shared by the caller and the lookup's thread. The thread touches nothing else, so it may end after every
// object of the program has gone (a lookup still in flight at the exit).
struct ovkresolver::request {
    request(std::string name, int wanted, int wake) : host(std::move(name)), family(wanted), wake_fd(wake) {}

    const std::string host;
    const int family;
    std::mutex lock;
    // Under lock: the caller's descriptor, -1 once the caller has let go; then the answer.
    int wake_fd;
    bool answered = false;
    std::vector<boost::asio::ip::address> addresses;
    std::string error;
};

namespace {

boost::asio::ip::address address_of(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, v6->sin6_scope_id);
}

}  // namespace

ovkresolver::ovkresolver(const std::string& host, std::uint16_t port, int family) : m_port(port) {
    boost::system::error_code ec;
    const auto numeric = boost::asio::ip::make_address(host, ec);
    if (!ec && (family != AF_INET || numeric.is_v4())) {
        m_endpoints.emplace_back(numeric, port);
        m_done = true;
        return;
    }
    _start(host, family);
}

ovkresolver::~ovkresolver() {
    if (!m_request) return;
    {
        // From here on the thread leaves the descriptor alone; it may still be asking the C library.
        const std::lock_guard<std::mutex> hold(m_request->lock);
        m_request->wake_fd = -1;
    }
    ::close(m_wake_fd);
}

void ovkresolver::_start(const std::string& host, int family) {
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) {
        _fail("the lookup cannot start: " + ovkplatform::linux_process::errno_text(errno));
        return;
    }
    m_request = std::make_shared<request>(host, family, m_wake_fd);
    try {
        std::thread([r = m_request] { _answer(*r); }).detach();
    } catch (const std::exception& e) {
        // No thread (or no memory for one): the lookup fails here with the reason.
        _fail(std::string("the lookup cannot start: ") + e.what());
    }
}

void ovkresolver::_answer(request& r) {
    addrinfo hints{};
    hints.ai_family = r.family;
    hints.ai_socktype = SOCK_STREAM;
    // Only the families this machine can reach are asked for (no AAAA where it has no IPv6). Not for an
    // explicit family: there the flag would refuse even the hosts file's names on a machine whose only
    // IPv4 address is the loopback's.
    if (r.family == AF_UNSPEC) hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(r.host.c_str(), nullptr, &hints, &found);
    const int saved_errno = errno;
    std::vector<boost::asio::ip::address> addresses;
    std::string error;
    try {
        for (const addrinfo* node = found; status == 0 && node != nullptr; node = node->ai_next) {
            if (node->ai_family == AF_INET || node->ai_family == AF_INET6) {
                addresses.push_back(address_of(node->ai_addr));
            }
        }
        if (status != 0) {
            error = status == EAI_SYSTEM ? ovkplatform::linux_process::errno_text(saved_errno)
                                         : ::gai_strerror(status);
        }
    } catch (const std::exception&) {
        addresses.clear();
        error = "out of memory";
    }
    if (found != nullptr) ::freeaddrinfo(found);
    const std::lock_guard<std::mutex> hold(r.lock);
    r.addresses = std::move(addresses);
    r.error = std::move(error);
    r.answered = true;
    if (r.wake_fd >= 0) (void)::eventfd_write(r.wake_fd, 1);
}

bool ovkresolver::collect() {
    if (m_done) return true;
    std::vector<boost::asio::ip::address> addresses;
    {
        const std::lock_guard<std::mutex> hold(m_request->lock);
        if (!m_request->answered) return false;
        addresses.swap(m_request->addresses);
        m_error = m_request->error;
    }
    for (const auto& a : addresses) m_endpoints.emplace_back(a, m_port);
    std::stable_partition(m_endpoints.begin(), m_endpoints.end(),
                          [](const auto& e) { return e.address().is_v4(); });
    if (m_endpoints.empty() && m_error.empty()) m_error = "no address";
    m_done = true;
    return true;
}

ovkresolver::wait_end ovkresolver::wait(int abort_fd, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!collect()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return wait_end::timed_out;
        const int wait =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        pollfd fds[2] = {{abort_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) return wait_end::failed;
        if (fds[0].revents != 0) return wait_end::aborted;
    }
    return wait_end::done;
}

void ovkresolver::_fail(const std::string& why) {
    m_error = why;
    m_done = true;
}

}  // namespace ovkcppbase
