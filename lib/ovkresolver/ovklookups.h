// The program's host-name lookups, bounded whatever the rate of names: at most at_once ask the C library
// (getaddrinfo: nsswitch.conf, resolv.conf) at once, each on a thread of its own that goes on with the next
// queued lookup and ends when none is left; the others wait in order. Callers asking for the same name while
// its lookup is queued or running share it, and a queued lookup that nobody waits for any more leaves the
// queue at once. One already asking the C library cannot be interrupted: it keeps its place, with its
// thread and socket, until the C library answers or gives up.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovkcppbase {

class ovklookups : public std::enable_shared_from_this<ovklookups> {
  public:
    // Lookups that ask the C library at once, each with a thread and the C library's socket.
    static constexpr std::size_t at_once = 16;

    struct job;
    // One caller's wait for an answer; its descriptor is written once the answer is in. The fields after
    // wake_fd are the lookups' own, under their lock.
    struct waiter {
        explicit waiter(int fd) : wake_fd(fd) {}
        const int wake_fd;
        std::shared_ptr<job> joined;
        bool answered = false;
        std::vector<boost::asio::ip::address> addresses;
        std::string error;
    };

    // The program's lookups, held by every caller and every lookup thread, so that they outlive both.
    static std::shared_ptr<ovklookups> shared();

    // Registers w for host's addresses of family (AF_INET, or AF_UNSPEC for the families this machine has
    // addresses of), joining the lookup in flight for the same. Empty, or the reason no lookup can run (w
    // is then not registered). Throws only for want of memory, with nothing changed.
    std::string ask(const std::string& host, int family, waiter& w);
    // Moves w's answer out once it is in; false before.
    bool take(waiter& w, std::vector<boost::asio::ip::address>& addresses, std::string& error);
    // w waits no more: its descriptor is never written from here on. A queued lookup that nobody waits for
    // leaves the queue.
    void leave(waiter& w);

  private:
    using key = std::pair<std::string, int>;
    struct answer {
        std::vector<boost::asio::ip::address> addresses;
        std::string error;
    };

    ovklookups() = default;
    // Under the lock, with a lookup just queued: a thread for it while fewer than at_once run. Empty, or why
    // none could start while none runs.
    std::string _start_thread();
    // A lookup thread: the queued lookups one after another, until none is left.
    void _run();
    // The next queued lookup, marked running; null (and this thread no longer counted) when none is left.
    std::shared_ptr<job> _next();
    static answer _ask_c_library(const std::string& host, int family);
    // Hands the answer to everyone still waiting for it; the name's next request starts a new lookup.
    void _deliver(job& j, const answer& found);
    // Under the lock: leave; a queued lookup that nobody waits for leaves the queue and the lookups in
    // flight.
    void _unregister(waiter& w);

    std::mutex m_lock;
    std::deque<std::shared_ptr<job>> m_queue;
    // Every lookup queued or running, by name and family.
    std::map<key, std::shared_ptr<job>> m_in_flight;
    std::size_t m_running = 0;
};

}  // namespace ovkcppbase
