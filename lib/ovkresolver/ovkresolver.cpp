// One host-name lookup answered as the system answers it: the C library's getaddrinfo (nsswitch.conf's
// sources, resolv.conf's search list, options and time-outs), asked through the program's bounded lookups
// (ovklookups: a few at once behind a queue, one per name in flight) so that its caller never blocks: the
// caller waits on the lookup's descriptor, in its own poll or event loop, asking again by check_by, and
// destroying the object abandons the lookup at once (a queued one that nobody else waits for leaves the
// queue). However long the C library takes, the lookup is done within the bound the lookups set from
// resolv.conf's time-outs (at most ovklookups::longest). A numeric address is never looked up.
#include "ovkresolver/ovkresolver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/linux_process.h"

namespace ovkcppbase {

ovkresolver::ovkresolver(const std::string& host, std::uint16_t port, int family,
                         std::shared_ptr<ovklookups> lookups)
    : m_port(port) {
    boost::system::error_code ec;
    const auto numeric = boost::asio::ip::make_address(host, ec);
    if (!ec && (family != AF_INET || numeric.is_v4())) {
        m_endpoints.emplace_back(numeric, port);
        m_done = true;
        return;
    }
    _start(host, family, std::move(lookups));
}

bool ovkresolver::numeric(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

ovkresolver::~ovkresolver() {
    // From here on the lookups leave the descriptor alone; the lookup goes on only for others asking.
    if (m_waiter) m_lookups->leave(*m_waiter);
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

void ovkresolver::_start(const std::string& host, int family, std::shared_ptr<ovklookups> lookups) {
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) {
        _fail("the lookup cannot start: " + ovkplatform::linux_process::errno_text(errno));
        return;
    }
    try {
        m_lookups = lookups ? std::move(lookups) : ovklookups::shared();
        auto waiter = std::make_unique<ovklookups::waiter>(m_wake_fd);
        m_lookups->ask(host, family, *waiter);
        m_waiter = std::move(waiter);
    } catch (const std::exception& e) {
        return _fail(std::string("the lookup cannot start: ") + e.what());
    }
    // A lookup that cannot run has answered already.
    collect();
}

bool ovkresolver::collect() {
    if (m_done) return true;
    ovklookups::outcome found;
    if (!m_lookups->take(*m_waiter, found, m_check_by)) return false;
    m_error = std::move(found.error);
    m_in_time = found.in_time;
    for (const auto& a : found.addresses) m_endpoints.emplace_back(a, m_port);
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
        // The moment to collect again may have passed already while this thread waited for a processor: a
        // negative time would make poll wait for ever.
        const auto until = std::max(std::min(deadline, m_check_by), now);
        const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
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
