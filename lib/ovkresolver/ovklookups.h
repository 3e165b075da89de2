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
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovkcppbase {

class ovklookups : public std::enable_shared_from_this<ovklookups> {
  public:
    using clock = std::chrono::steady_clock;

    // The program's limits: lookups that ask the C library at once, each with a thread and the C library's
    // socket; threads inside the C library, the ones that gave up their places included; how long a lookup
    // keeps its place (longer than a name server that answers takes, a search list's names included); the
    // margin over the C library's own time, and the longest any caller waits.
    static constexpr std::size_t at_once = 16;
    static constexpr std::size_t most_threads = 64;
    static constexpr std::chrono::seconds place_time{2};
    static constexpr std::chrono::seconds margin{2};
    static constexpr std::chrono::seconds longest{60};
    // Why a caller got no answer in time (the proxy, the HTTP client and the mailer say it as it stands).
    static constexpr const char* not_in_time = "the name could not be resolved in time";

    struct settings {
        std::size_t at_once;
        std::size_t most_threads;
        // How long the C library may take over one name, asked for every new name (ovklookup_time's
        // no_time_of_its_own where it sets none).
        std::function<std::chrono::milliseconds()> c_library_time;
        std::chrono::milliseconds place_time;
        std::chrono::milliseconds margin;
        std::chrono::milliseconds longest;
    };

    // The addresses found, or none and the reason; in_time is false for the named failure not_in_time.
    struct outcome {
        std::vector<boost::asio::ip::address> addresses;
        std::string error;
        bool in_time = true;
    };

    struct job;
    // One caller's wait for an answer; its descriptor is written once the answer is in. The fields after
    // wake_fd are the lookups' own, under their lock.
    struct waiter {
        explicit waiter(int fd) : wake_fd(fd) {}
        const int wake_fd;
        std::shared_ptr<job> joined;
        // From the moment it asked: past it, the caller's answer is the named failure.
        clock::time_point deadline;
        bool answered = false;
        outcome answer;
    };

    // The program's lookups (the limits above, the C library's time from resolv.conf), held by every caller
    // and every lookup thread, so that they outlive both.
    static std::shared_ptr<ovklookups> shared();
    // Lookups of their own limits.
    static std::shared_ptr<ovklookups> make(settings s);

    // Registers w for host's addresses of family (AF_INET, or AF_UNSPEC for the families this machine has
    // addresses of), joining the lookup in flight for the same, also one whose earlier callers gave up on
    // it. A lookup that cannot run answers w at once.
    // Throws only for want of memory, with nothing changed.
    void ask(const std::string& host, int family, waiter& w);
    // Moves w's answer out once it is in, or the named failure once w's deadline has passed (saying so when
    // its lookup never left the queue); false before, with check_by set to the latest moment to ask again
    // (queued lookups may move on then).
    bool take(waiter& w, outcome& answer, clock::time_point& check_by);
    // w waits no more: its descriptor is never written from here on. A queued lookup that nobody waits for
    // leaves the queue.
    void leave(waiter& w);

  private:
    using key = std::pair<std::string, int>;
    struct times {
        clock::duration place;
        clock::duration bound;
    };

    explicit ovklookups(settings s);
    // How long a new lookup keeps its place and how long its callers wait, from the C library's time now.
    times _times_now() const;
    // Under the lock: lookups past their places' time give them up, and queued lookups take free places.
    void _tick(clock::time_point now);
    void _fill(clock::time_point now);
    // Under the lock: j takes a place (capacity for it is reserved) from now on; and gives it up.
    void _place(const std::shared_ptr<job>& j, clock::time_point now);
    void _unplace(const std::shared_ptr<job>& j);
    // A lookup thread: j, then the queued lookups one after another while a place is free.
    void _run(std::shared_ptr<job> j);
    // Under no lock: the C library's answer.
    static outcome _ask_c_library(const std::string& host, int family);
    // Hands j's answer to everyone still waiting for it; the next queued lookup this thread goes on with,
    // or null (and this thread no longer counted).
    std::shared_ptr<job> _finish(const std::shared_ptr<job>& j, const outcome& found);
    // Under the lock: every caller still waiting for j gets found, and j leaves the queue and the lookups in
    // flight.
    void _answer_all(const std::shared_ptr<job>& j, const outcome& found);
    static void _answer(waiter& w, const outcome& found);
    void _forget(const std::shared_ptr<job>& j);
    // Under the lock: leave; a queued lookup that nobody waits for leaves the queue and the lookups in
    // flight.
    void _unregister(waiter& w);

    const settings m_settings;
    // The named failures, made once, so that giving them out never throws.
    const outcome m_late;
    const outcome m_queued;
    const outcome m_too_many;
    std::mutex m_lock;
    std::deque<std::shared_ptr<job>> m_queue;
    // Every lookup queued or inside the C library, by name and family.
    std::map<key, std::shared_ptr<job>> m_in_flight;
    std::vector<std::shared_ptr<job>> m_placed;
    // Threads inside the C library (or about to enter it), with a place or without.
    std::size_t m_threads = 0;
};

}  // namespace ovkcppbase
