// A listener of the test itself on a loopback port the kernel picks, for peers the test plays by hand
// (an origin or a next proxy that must end its connections at a moment the test chooses).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "support/tcp_client.h"

namespace zandrel_test {

class tcp_listener {
  public:
    // Listens on 127.0.0.1; port() is 0 when that failed.
    tcp_listener();
    ~tcp_listener();
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    std::uint16_t port() const { return m_port; }
    // The next connection, or null when none came within timeout.
    std::unique_ptr<tcp_client> accept(std::chrono::milliseconds timeout);

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace zandrel_test
