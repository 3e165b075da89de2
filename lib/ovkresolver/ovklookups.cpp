// The program's host-name lookups, bounded whatever the rate of names and however long the C library takes:
// at most at_once ask the C library (getaddrinfo: nsswitch.conf, resolv.conf) at once, each on a thread of
// its own that goes on with the next queued lookup and ends when none is left; the others wait in order.
// Callers asking for the same name while its lookup is in flight share it, and a queued lookup that nobody
// waits for any more leaves the queue at once. One already asking the C library cannot be interrupted, and
// the C library may never return (its TCP fallback to a name server that takes the connection and never
// answers): past the time a name server that answers takes, a lookup gives up its place to the queue, and
// past the C library's own time and a margin its callers get the named failure not_in_time; its thread stays
// inside the C library, counted, until the C library returns, and callers asking for that name meanwhile
// wait on it rather than start another. While most_threads are inside it, a name that would need another
// one fails at once.
#include "ovkresolver/ovklookups.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ovkresolver/ovklookup_time.h"
#include "platform/linux_process.h"

namespace ovkcppbase {

struct ovklookups::job {
    job(std::string host, int family, times t) : name(std::move(host), family), time(t) {}

    const key name;
    const times time;
    std::vector<waiter*> waiters;
    // Asking the C library (from start on), and holding a place until place_until.
    bool started = false;
    bool placed = false;
    clock::time_point place_until;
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

ovklookups::outcome failure(std::string why) {
    ovklookups::outcome o;
    o.error = std::move(why);
    o.in_time = false;
    return o;
}

}  // namespace

std::shared_ptr<ovklookups> ovklookups::shared() {
    static const std::shared_ptr<ovklookups> lookups =
        make({at_once, most_threads, [time = std::make_shared<ovklookup_time>()] { return time->current(); },
              place_time, margin, longest});
    return lookups;
}

std::shared_ptr<ovklookups> ovklookups::make(settings s) {
    return std::shared_ptr<ovklookups>(new ovklookups(std::move(s)));
}

ovklookups::ovklookups(settings s)
    : m_settings(std::move(s)),
      m_late(failure(not_in_time)),
      m_queued(
          failure(std::string(not_in_time) + ": the names ahead of it still wait for the system's resolver")),
      m_too_many(failure(std::string(not_in_time) + ": " + std::to_string(m_settings.most_threads) +
                         " lookups still wait for the system's resolver")) {
    m_placed.reserve(m_settings.at_once);
}

ovklookups::times ovklookups::_times_now() const {
    // Within the longest wait, also where the C library sets no time of its own.
    const std::chrono::milliseconds own =
        std::min(m_settings.c_library_time(), m_settings.longest - m_settings.margin);
    return {std::min(m_settings.place_time, own), own + m_settings.margin};
}

void ovklookups::ask(const std::string& host, int family, waiter& w) {
    const times t = _times_now();
    const clock::time_point now = clock::now();
    const std::lock_guard<std::mutex> hold(m_lock);
    _tick(now);
    w.deadline = now + t.bound;
    // Queued, or inside the C library however long its earlier callers waited: never a second thread.
    if (const auto found = m_in_flight.find(key(host, family)); found != m_in_flight.end()) {
        found->second->waiters.push_back(&w);
        w.joined = found->second;
        return;
    }
    auto j = std::make_shared<job>(host, family, t);
    j->waiters.push_back(&w);
    m_in_flight.emplace(j->name, j);
    try {
        m_queue.push_back(j);
    } catch (...) {
        m_in_flight.erase(j->name);
        throw;
    }
    w.joined = j;
    _fill(now);
}

void ovklookups::_tick(clock::time_point now) {
    for (std::size_t i = 0; i < m_placed.size();) {
        // A copy: giving up the place erases the element.
        const std::shared_ptr<job> j = m_placed[i];
        if (now < j->place_until) {
            ++i;
        } else {
            _unplace(j);
        }
    }
    _fill(now);
}

void ovklookups::_fill(clock::time_point now) {
    while (!m_queue.empty() && m_placed.size() < m_settings.at_once) {
        const std::shared_ptr<job> j = m_queue.front();
        if (m_threads >= m_settings.most_threads) {
            _answer_all(j, m_too_many);
            continue;
        }
        _place(j, now);
        try {
            std::thread([self = shared_from_this(), j] { self->_run(j); }).detach();
        } catch (const std::exception& e) {
            _unplace(j);
            j->started = false;
            // A thread that ends takes the lookup in turn; with none placed, nothing would.
            if (!m_placed.empty()) return;
            outcome cannot;
            cannot.error = std::string("the lookup cannot start: ") + e.what();
            _answer_all(j, cannot);
            continue;
        }
        m_queue.pop_front();
        ++m_threads;
    }
}

void ovklookups::_place(const std::shared_ptr<job>& j, clock::time_point now) {
    j->started = true;
    j->placed = true;
    j->place_until = now + j->time.place;
    m_placed.push_back(j);
}

void ovklookups::_unplace(const std::shared_ptr<job>& j) {
    j->placed = false;
    std::erase(m_placed, j);
}

void ovklookups::_run(std::shared_ptr<job> j) {
    while (j) j = _finish(j, _ask_c_library(j->name.first, j->name.second));
}

ovklookups::outcome ovklookups::_ask_c_library(const std::string& host, int family) {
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
    outcome a;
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

std::shared_ptr<ovklookups::job> ovklookups::_finish(const std::shared_ptr<job>& j, const outcome& found) {
    const clock::time_point now = clock::now();
    const std::lock_guard<std::mutex> hold(m_lock);
    if (j->placed) _unplace(j);
    _answer_all(j, found);
    _tick(now);
    if (!m_queue.empty() && m_placed.size() < m_settings.at_once) {
        std::shared_ptr<job> next = m_queue.front();
        m_queue.pop_front();
        _place(next, now);
        return next;
    }
    --m_threads;
    return nullptr;
}

void ovklookups::_answer_all(const std::shared_ptr<job>& j, const outcome& found) {
    for (waiter* w : j->waiters) _answer(*w, found);
    j->waiters.clear();
    _forget(j);
}

void ovklookups::_answer(waiter& w, const outcome& found) {
    try {
        w.answer = found;
    } catch (const std::exception&) {
        // Without memory for a copy the caller finds no address.
        w.answer.addresses.clear();
    }
    w.answered = true;
    w.joined = nullptr;
    (void)::eventfd_write(w.wake_fd, 1);
}

void ovklookups::_forget(const std::shared_ptr<job>& j) {
    if (const auto f = m_in_flight.find(j->name); f != m_in_flight.end() && f->second == j)
        m_in_flight.erase(f);
    if (!j->started) std::erase(m_queue, j);
}

bool ovklookups::take(waiter& w, outcome& answer, clock::time_point& check_by) {
    const clock::time_point now = clock::now();
    const std::lock_guard<std::mutex> hold(m_lock);
    _tick(now);
    if (!w.answered && now >= w.deadline) {
        const bool started = w.joined->started;
        _unregister(w);
        _answer(w, started ? m_late : m_queued);
    }
    if (w.answered) {
        answer = std::move(w.answer);
        return true;
    }
    check_by = w.deadline;
    // The queue moves on once a place is given up.
    if (!m_queue.empty()) {
        for (const std::shared_ptr<job>& j : m_placed) check_by = std::min(check_by, j->place_until);
    }
    return false;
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
    // Nobody waits for it before it started: it leaves the queue and the lookups in flight. One inside the
    // C library stays in flight until it returns, for whoever asks for that name meanwhile.
    if (j->waiters.empty() && !j->started) _forget(j);
}

}  // namespace ovkcppbase
