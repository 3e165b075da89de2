// One host-name lookup (the hosts file, then the name servers, as /etc/resolv.conf and nsswitch.conf say)
// that never blocks its caller and can be dropped at any moment: the caller waits on the lookup's
// descriptors, in its own poll or event loop, and hands the ready ones back; destroying the object abandons
// the lookup at once, so nobody ever waits for a name server that does not answer.
#pragma once

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ares_channeldata;
struct ares_addrinfo;

namespace ovkcppbase {

class ovkresolver {
  public:
    // Told, from inside the lookup's own calls, which descriptor to wait on and for what; (fd, false,
    // false) comes before the lookup closes fd.
    using watch_fn = std::function<void(int fd, bool readable, bool writable)>;
    enum class wait_end { done, aborted, timed_out, failed };

    // Starts looking host up; family AF_INET asks for IPv4 addresses only, AF_UNSPEC for both (IPv4 ones
    // first). Every address found carries port. A numeric address or a name of the hosts file is done at
    // once.
    ovkresolver(const std::string& host, std::uint16_t port, int family, watch_fn watch = nullptr);
    ~ovkresolver();
    ovkresolver(const ovkresolver&) = delete;
    ovkresolver& operator=(const ovkresolver&) = delete;

    bool done() const { return m_done; }
    // Once done: the addresses found, or none and the reason.
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const { return m_endpoints; }
    const std::string& error() const { return m_error; }

    // The descriptors to wait on, appended to fds.
    void poll_set(std::vector<pollfd>& fds) const;
    // Milliseconds until the lookup's own next time-out, when process(-1, -1) is due; -1 for none.
    int timeout_ms() const;
    // After a wait: a descriptor found readable and one found writable, -1 for neither.
    void process(int readable_fd, int writable_fd);
    // After a poll of fds: hands each of fds[first..] that has an event to the lookup, until it is done
    // (entries before first, such as an abort descriptor, are not the lookup's).
    void process_ready(const std::vector<pollfd>& fds, std::size_t first = 0);
    // Polls for the lookup until it is done, abort_fd (-1 for none) turns readable, or limit_ms passes;
    // failed when the poll itself fails.
    wait_end wait(int abort_fd, int limit_ms);

  private:
    static void _on_socket_state(void* self, int fd, int readable, int writable);
    static void _on_result(void* self, int status, int timeouts, ares_addrinfo* result);
    void _finish(int status, ares_addrinfo* result);
    void _fail(const std::string& why);

    ares_channeldata* m_channel = nullptr;
    watch_fn m_watch;
    std::map<int, short> m_sockets;
    std::uint16_t m_port;
    bool m_done = false;
    bool m_abandoning = false;
    std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
    std::string m_error;
};

}  // namespace ovkcppbase
