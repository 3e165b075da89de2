// Shared helpers of the framework tests: process set-up, test services registered with the container,
// blocking loopback clients and small raw peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovknetsrv/ovknetsrv.h"
#include "support/wait_until.h"

namespace nettest {

// Logging into a private state directory, the TLS material in a private configuration directory;
// empty-circle limit 50 with 1 ms pauses. Idempotent.
void init_process();

using zandrel_test::wait_until;

// A service name no other test of the process uses.
std::string unique_nsid(const std::string& stem);

struct service_options {
    std::string nsid;
    std::vector<std::pair<std::string, ovkcppnet::module_factory>> modules;
    // Listens on 127.0.0.1 with a port from the system when true.
    bool listen = true;
    std::uint32_t iocp_size = 2;
    // The name of an I/O pool shared with other services; empty for a pool of its own.
    std::string iocp_share;
    std::uint32_t worker_count = 4;
    std::uint32_t max_connections = 100;
    std::uint32_t recv_bufsize = 65535;
    std::uint32_t send_bufsize = 65535;
    std::uint32_t connect_timeout = 8;
    std::uint32_t send_timeout = 30;
    std::uint32_t recv_timeout = 30;
    // The HTTP transport and framing ("ntp.http", "btp.http") instead of the TCP ones.
    bool http = false;
    bool ssl_on_accept = false;
};

// Adds and registers every component and module of a service; 0 / -1.
int register_service(const service_options& options);

// A registered and started service, destroyed with the object.
class service {
  public:
    explicit service(service_options options);
    ~service();
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    bool started() const { return m_started; }
    const std::string& nsid() const { return m_options.nsid; }
    std::uint16_t port() const;
    void destroy();
    int create();

  private:
    service_options m_options;
    bool m_started = false;
};

// A blocking loopback client.
class tcp_client {
  public:
    tcp_client() = default;
    explicit tcp_client(std::uint16_t port);
    ~tcp_client();
    tcp_client(tcp_client&& other) noexcept;
    tcp_client& operator=(tcp_client&& other) noexcept;
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send_all(const std::string& data);
    // Reads exactly n bytes, or what arrived before the time ran out or the peer closed.
    std::string recv_exact(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer closed (end of stream or reset) within the time.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when some byte (or the end) arrives within the time.
    bool readable_within(std::chrono::milliseconds limit);
    void shutdown_send();
    void close();
    int fd() const { return m_fd; }

  private:
    int m_fd = -1;
};

// A raw listening socket on an IPv4 address (127.0.0.1 unless given) with a port from the system.
class raw_listener {
  public:
    explicit raw_listener(int backlog = 64, const char* address = "127.0.0.1");
    ~raw_listener();
    raw_listener(const raw_listener&) = delete;
    raw_listener& operator=(const raw_listener&) = delete;

    std::uint16_t port() const { return m_port; }
    // Accepts one connection; -1 when none arrived in time. The caller owns the descriptor.
    int accept_one(std::chrono::milliseconds limit = std::chrono::seconds(10));
    int fd() const { return m_fd; }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Reads exactly n bytes from fd (or less when the time runs out / the peer closes).
std::string read_exact(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when fd's peer closed within the time.
bool wait_fd_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// How fd's connection ended: reading away data, until the end of stream (fin), a reset, or the time.
enum class end_kind { none, fin, reset };
end_kind wait_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Connects a non-blocking socket to a listener (on address, an IPv4 loopback address) whose accept queue is
// full, so the connect hangs; the sockets that filled the queue are kept in fillers. -1 when the queue could
// not be filled.
int fill_accept_queue(std::uint16_t port, std::vector<int>& fillers, const char* address = "127.0.0.1");
// Number of threads of this process. The first call starts and joins a thread, so that threads a
// sanitizer runtime adds with the first thread creation are already there.
int thread_count();

}  // namespace nettest
