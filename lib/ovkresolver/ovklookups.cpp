// The program's host-name lookups, bounded whatever the rate of names: at most at_once ask the C library
// (getaddrinfo: nsswitch.conf, resolv.conf) at once, each on a thread of its own that goes on with the next
// queued lookup and ends when none is left; the others wait in order. Callers asking for the same name while
// its lookup is queued or running share it, and a queued lookup that nobody waits for any more leaves the
// queue at once. One already asking the C library cannot be interrupted: it keeps its place, with its
// thread and socket, until the C library answers or gives up.
#include "ovkresolver/ovklookups.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux_process.h"

namespace ovkcppbase {

struct ovklookups::job {
    job(std::string host, int family) : name(std::move(host), family) {}

    const key name;
    std::vector<waiter*> waiters;
    bool running = false;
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

std::shared_ptr<ovklookups> ovklookups::shared() {
    static const std::shared_ptr<ovklookups> lookups(new ovklookups());
    return lookups;
}

std::string ovklookups::ask(const std::string& host, int family, waiter& w) {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (const auto found = m_in_flight.find(key(host, family)); found != m_in_flight.end()) {
        found->second->waiters.push_back(&w);
        w.joined = found->second;
        return {};
    }
    auto j = std::make_shared<job>(host, family);
    j->waiters.push_back(&w);
    m_in_flight.emplace(j->name, j);
    try {
        m_queue.push_back(j);
    } catch (...) {
        m_in_flight.erase(j->name);
        throw;
    }
    w.joined = j;
    std::string why = _start_thread();
    if (!why.empty()) _unregister(w);
    return why;
}

std::string ovklookups::_start_thread() {
    if (m_running >= at_once) return {};
    try {
        std::thread([self = shared_from_this()] { self->_run(); }).detach();
    } catch (const std::exception& e) {
        // No thread (or no memory for one): a running thread takes the lookup in turn; with none running,
        // nothing would.
        return m_running > 0 ? std::string() : std::string(e.what());
    }
    ++m_running;
    return {};
}

void ovklookups::_run() {
    for (std::shared_ptr<job> j = _next(); j; j = _next())
        _deliver(*j, _ask_c_library(j->name.first, j->name.second));
}

std::shared_ptr<ovklookups::job> ovklookups::_next() {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_queue.empty()) {
        --m_running;
        return nullptr;
    }
    std::shared_ptr<job> j = std::move(m_queue.front());
    m_queue.pop_front();
    j->running = true;
    return j;
}

ovklookups::answer ovklookups::_ask_c_library(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Only the families this machine can reach are asked for (no AAAA where it has no IPv6). Not for an
    // explicit family: there the flag would refuse even the hosts file's names on a machine whose only
    // IPv4 address is the loopback's.
    if (family == AF_UNSPEC) hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const int saved_errno = errno;
    answer a;
    try {
        for (const addrinfo* node = found; status == 0 && node != nullptr; node = node->ai_next) {
            if (node->ai_family == AF_INET || node->ai_family == AF_INET6) {
                a.addresses.push_back(address_of(node->ai_addr));
            }
        }
        if (status != 0) {
            a.error = status == EAI_SYSTEM ? ovkplatform::linux_process::errno_text(saved_errno)
                                           : ::gai_strerror(status);
        }
    } catch (const std::exception&) {
        a.addresses.clear();
        a.error = "out of memory";
    }
    if (found != nullptr) ::freeaddrinfo(found);
    return a;
}

void ovklookups::_deliver(job& j, const answer& found) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_in_flight.erase(j.name);
    for (waiter* w : j.waiters) {
        try {
            w->addresses = found.addresses;
            w->error = found.error;
        } catch (const std::exception&) {
            // Without memory for a copy the caller finds no address.
            w->addresses.clear();
        }
        w->answered = true;
        w->joined = nullptr;
        (void)::eventfd_write(w->wake_fd, 1);
    }
    j.waiters.clear();
}

bool ovklookups::take(waiter& w, std::vector<boost::asio::ip::address>& addresses, std::string& error) {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!w.answered) return false;
    addresses.swap(w.addresses);
    error.swap(w.error);
    return true;
}

void ovklookups::leave(waiter& w) {
    const std::lock_guard<std::mutex> hold(m_lock);
    _unregister(w);
}

void ovklookups::_unregister(waiter& w) {
    if (!w.joined) return;
    const std::shared_ptr<job> j = std::move(w.joined);
    w.joined = nullptr;
    std::erase(j->waiters, &w);
    // Nobody waits for it and it has not started: it leaves the queue.
    if (j->waiters.empty() && !j->running) {
        std::erase(m_queue, j);
        m_in_flight.erase(j->name);
    }
}

}  // namespace ovkcppbase
