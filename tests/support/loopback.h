// Facts about loopback TCP ports: picking a free one, and telling whether a port listens, whose process
// holds the listener and whether it accepts a connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zandrel_test {

class loopback {
  public:
    // A port that nothing listens on right now, picked by the kernel (bind to port 0). With both_families
    // the port is also free on ::1. 0 when none could be found. Another program may take the port before
    // the caller binds it: launchers retry with a new port when their peer reports it in use.
    static std::uint16_t free_port(bool both_families = false);
    // Whether process pid holds a listening TCP socket on port (any local address, IPv4 or IPv6), as
    // the kernel's socket tables and the process's descriptors show.
    static bool listening_by(pid_t pid, std::uint16_t port);
    // Whether a connection to address:port (a loopback address of either family) completes within timeout;
    // the connection is closed again.
    static bool accepts(std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
                        const std::string& address = "127.0.0.1");
    // Polls accepts() until it succeeds or timeout has passed.
    static bool wait_accepting(std::uint16_t port, std::chrono::milliseconds timeout);
};

}  // namespace zandrel_test
