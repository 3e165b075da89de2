// A listener of the test itself that keeps a loopback port busy (for starts that must find their port
// taken), on a port the kernel picks.
#pragma once

#include <cstdint>

namespace zandrel_test {

class port_holder {
  public:
    // Listens on 127.0.0.1 at a port of the kernel's choosing; port() is 0 when that failed.
    port_holder();
    ~port_holder();
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

    std::uint16_t port() const { return m_port; }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace zandrel_test
