// One host-name lookup answered as the system answers it: the C library's getaddrinfo (nsswitch.conf's
// sources, resolv.conf's search list, options and time-outs), asked through the program's bounded lookups
// (ovklookups: a few at once behind a queue, one per name in flight) so that its caller never blocks: the
// caller waits on the lookup's descriptor, in its own poll or event loop, asking again by check_by, and
// destroying the object abandons the lookup at once (a queued one that nobody else waits for leaves the
// queue). However long the C library takes, the lookup is done within the bound the lookups set from
// resolv.conf's time-outs (at most ovklookups::longest). A numeric address is never looked up.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ovkresolver/ovklookups.h"

namespace ovkcppbase {

class ovkresolver {
  public:
    enum class wait_end { done, aborted, timed_out, failed };

    // Starts looking host up; family AF_INET asks for IPv4 addresses only, AF_UNSPEC for the families this
    // machine has addresses of beside its loopback, as other programs ask (IPv4 ones first). Every address
    // found carries port. A numeric address is done at once. lookups: the program's unless given.
    ovkresolver(const std::string& host, std::uint16_t port, int family,
                std::shared_ptr<ovklookups> lookups = nullptr);
    ~ovkresolver();
    // Whether host is an address given as a number, which is never looked up.
    static bool numeric(const std::string& host);
    // How long one address of a connect, not its last, may keep it waiting of the time left: half, so that
    // an address that drops the connect's packets never hides one after it that serves.
    static std::chrono::nanoseconds address_turn(std::chrono::nanoseconds left) { return left / 2; }
    ovkresolver(const ovkresolver&) = delete;
    ovkresolver& operator=(const ovkresolver&) = delete;

    bool done() const { return m_done; }
    // Once done: the addresses found, or none and the reason.
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const { return m_endpoints; }
    const std::string& error() const { return m_error; }
    // Once done: false when no answer came within the lookup's bound (the error is then
    // ovklookups::not_in_time, with what kept it).
    bool in_time() const { return m_in_time; }

    // The descriptor that turns readable once the answer is in (-1 when the lookup was done at once); it
    // stays the lookup's, open while the object lives.
    int fd() const { return m_wake_fd; }
    // Takes the answer when it is in, or the failure once the bound has passed; true once done. Never
    // waits.
    bool collect();
    // While not done: the latest moment to collect again, should the descriptor stay quiet until then.
    ovklookups::clock::time_point check_by() const { return m_check_by; }
    // Waits for the answer (or the bound) until abort_fd (-1 for none) turns readable or limit_ms passes;
    // failed when the wait itself fails.
    wait_end wait(int abort_fd, int limit_ms);

  private:
    void _start(const std::string& host, int family, std::shared_ptr<ovklookups> lookups);
    void _fail(const std::string& why);

    std::shared_ptr<ovklookups> m_lookups;
    int m_wake_fd = -1;
    // Registered with m_lookups from the start until the answer is in or this object goes.
    std::unique_ptr<ovklookups::waiter> m_waiter;
    std::uint16_t m_port;
    bool m_done = false;
    std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
    std::string m_error;
    bool m_in_time = true;
    ovklookups::clock::time_point m_check_by;
};

}  // namespace ovkcppbase
