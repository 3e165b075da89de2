// An nginx web server for tests and benchmarks: a generated configuration in a private directory, one or
// more plain HTTP sites on free loopback ports (each with its own document root), optionally a TLS
// listener with a certificate made at start, and a bounded wait until every port accepts connections.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace zandrel_test {

class nginx_server {
  public:
    static constexpr const char* program = "/usr/sbin/nginx";

    struct options {
        // Plain HTTP sites, each on its own port with its own document root; site i answers /_echo with
        // "site=i", so tests tell hosts apart by what they answer, and /_connection with
        // "connection=<n> requests=<k>\n" (the server's connection number and its request count).
        int sites = 1;
        // A TLS listener that serves site 0's document root.
        bool tls = false;
        // Also listen on [::1] with the same ports.
        bool ipv6 = false;
        // 0: one process, no master (the default for tests). n > 0: a master with n worker processes
        // (benchmarks).
        int workers = 0;
    };

    nginx_server();
    explicit nginx_server(options opts);
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;
    // Stops nginx and removes its directory.
    ~nginx_server();

    // Picks the ports, writes the configuration (and the certificate), starts nginx and waits until all
    // ports accept connections; picks new ports when another program took one in between.
    ::testing::AssertionResult start();
    void stop();

    std::uint16_t port(int site = 0) const;
    std::uint16_t tls_port() const { return m_tls_port; }
    // "127.0.0.1:<port>" of a site, as an absolute-form request or a Host field names it.
    std::string authority(int site = 0) const;
    // "http://127.0.0.1:<port><path>"; path begins with "/".
    std::string url(const std::string& path, int site = 0) const;
    // "https://<host>:<tls port><path>"; the certificate holds localhost and 127.0.0.1.
    std::string tls_url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // The certificate of the TLS listener; it is its own CA (curl --cacert).
    std::string ca_file() const { return m_cert.cert_file(); }

    // Document root of a site (exists before start()).
    std::string root(int site = 0) const;
    // Writes a file below a site's document root (relative path, directories made); returns its path,
    // empty on failure.
    std::string write_file(const std::string& relative, std::string_view data, int site = 0);
    // Writes size bytes of test_file's pattern below a site's root; returns their SHA-256 (hex), empty
    // on failure.
    std::string write_pattern_file(const std::string& relative, std::uint64_t size, std::uint32_t seed = 1,
                                   int site = 0);

    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // The server's error log and the generated configuration, for failure messages.
    std::string error_log() const;
    std::string config_text() const;
    const std::string& dir() const { return m_dir.path(); }

  private:
    ::testing::AssertionResult _start_once(bool& port_clash);
    std::string _config() const;

    options m_opts;
    temp_dir m_dir{"zandrel-nginx"};
    test_certificate m_cert;
    std::vector<std::uint16_t> m_ports;
    std::uint16_t m_tls_port = 0;
    std::unique_ptr<process_runner> m_process;
};

}  // namespace zandrel_test
