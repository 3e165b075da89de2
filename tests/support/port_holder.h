// A socket of the test itself that keeps a loopback port busy (for starts that must find their port taken),
// on a port the kernel picks or a given one: listening, held closed (connects are refused), or listening
// with its queue full (connects never complete).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace zandrel_test {

class port_holder {
  public:
    // listening: a listener that never accepts; closed: bound but not listening, so a connect is refused
    // at once; full: listening with room for one connection, which the holder takes itself, so the kernel
    // drops every later connect's SYN and that connect waits until it gives up.
    enum class kind { listening, closed, full };

    // Holds port (0: one the kernel picks) of ipv4, a loopback address; port() is 0 when that failed.
    explicit port_holder(kind k = kind::listening, const std::string& ipv4 = "127.0.0.1",
                         std::uint16_t port = 0);
    ~port_holder();
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

    std::uint16_t port() const { return m_port; }

  private:
    bool _fill_queue(const sockaddr_in& address);

    int m_fd = -1;
    // The connection that takes the one place in a full listener's queue.
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

}  // namespace zandrel_test
