// A raw TCP connection for tests that speak bytes to a server themselves: connect, send, read a given
// amount, up to a delimiter or until the peer closes, each bounded by a time-out (poll on a non-blocking
// socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel_test {

class tcp_client {
  public:
    using ms = std::chrono::milliseconds;
    static constexpr ms default_timeout{10000};

    tcp_client() = default;
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;
    ~tcp_client();

    // Before connect: the socket's receive buffer (SO_RCVBUF) in bytes, set before the handshake so that the
    // window it offers is small from the first byte (set later, the window already offered stays).
    void set_receive_buffer(int bytes) { m_receive_buffer = bytes; }
    // Connects to host:port; host is an IPv4 or IPv6 literal. False with error() on failure or time-out.
    bool connect(std::uint16_t port, ms timeout = default_timeout, const std::string& host = "127.0.0.1");
    // Takes over fd, a connection a test's own listener accepted (tcp_listener), made non-blocking.
    void adopt(int fd);
    // Sends all of data; false when the connection fails or stays full for timeout.
    bool send_all(std::string_view data, ms timeout = default_timeout);
    // Reads exactly n bytes; fewer when the peer closes, an error occurs or timeout passes.
    std::string recv_exact(std::size_t n, ms timeout = default_timeout);
    // Reads until the bytes read end with delimiter (included in the result), at most max bytes.
    std::string recv_until(std::string_view delimiter, ms timeout = default_timeout,
                           std::size_t max = 1 << 20);
    // Reads until the peer closes its side, at most max bytes.
    std::string recv_until_close(ms timeout = default_timeout, std::size_t max = SIZE_MAX);
    // Half-close: the peer reads end of stream, this side can still read.
    bool shutdown_write();
    // Closes gracefully.
    void close();
    // Closes with an RST (linger 0), as a crashing or aborting client does.
    void abort();

    int fd() const { return m_fd; }
    bool connected() const { return m_fd >= 0; }
    // Whether the last read ended because the peer closed (end of stream or reset).
    bool peer_closed() const { return m_peer_closed; }
    // Whether the last operation ran out of time.
    bool timed_out() const { return m_timed_out; }
    // Why the last operation failed; empty after a success.
    const std::string& error() const { return m_error; }

  private:
    // Waits for events until the deadline; false (with the reason set) on time-out or error.
    bool _wait(short events, std::chrono::steady_clock::time_point deadline);
    // Appends what one read returns; false when the stream ended or failed.
    // Clears the state of the last read; false (with an error text) when not connected.
    bool _begin_read();
    bool _read_some(std::string& out, std::size_t max);

    int m_fd = -1;
    int m_receive_buffer = 0;  // 0: the system's default
    bool m_peer_closed = false;
    bool m_timed_out = false;
    std::string m_error;
};

}  // namespace zandrel_test
