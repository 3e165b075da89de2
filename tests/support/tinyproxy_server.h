// A tinyproxy HTTP proxy for tests and benchmarks: a generated configuration in a private directory, a free
// loopback port, its log beside it, and a bounded wait until the port accepts connections.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

class tinyproxy_server {
  public:
    static constexpr const char* program = "/usr/bin/tinyproxy";

    struct options {
        // Ports that CONNECT may reach; empty allows every port (tinyproxy's rule when no ConnectPort
        // line is given), so tunnels to test servers on free ports work.
        std::vector<std::uint16_t> connect_ports;
        // "host:port" of a next HTTP proxy that every request goes through; empty: none.
        std::string upstream;
        // Simultaneous clients; tinyproxy runs one thread per client.
        int max_clients = 1024;
        // tinyproxy's LogLevel; benchmarks lower it to Warning so that logging does not slow it down.
        std::string log_level = "Info";
    };

    tinyproxy_server();
    explicit tinyproxy_server(options opts);
    tinyproxy_server(const tinyproxy_server&) = delete;
    tinyproxy_server& operator=(const tinyproxy_server&) = delete;
    // Stops tinyproxy and removes its directory.
    ~tinyproxy_server();

    // Picks a port, writes the configuration, starts tinyproxy in the foreground and waits until the port
    // accepts connections; picks a new port when another program took it in between.
    ::testing::AssertionResult start();
    void stop();

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", for curl -x and for a multi-level proxy's next hop.
    std::string authority() const;
    // "http://127.0.0.1:<port>".
    std::string proxy_url() const;

    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // tinyproxy's log and the generated configuration, for failure messages.
    std::string log() const;
    std::string config_text() const;

  private:
    ::testing::AssertionResult _start_once(bool& port_clash);
    std::string _config() const;

    options m_opts;
    temp_dir m_dir{"zandrel-tinyproxy"};
    std::uint16_t m_port = 0;
    std::unique_ptr<process_runner> m_process;
};

}  // namespace zandrel_test
