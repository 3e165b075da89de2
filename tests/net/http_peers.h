// Real peers of the HTTP transport tests: a small Python origin for answers nginx cannot give (chunked
// bodies with odd chunk sizes, an empty answer, a server that never answers), and openssl s_server for
// TLS servers with a certificate of the test's choosing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace nettest {

// GET /chunked?n=N answers the body chunked_body(N) in chunks of 1, 10, 100, 1000, 4000 and 13 bytes (with
// a chunk extension); /redirect answers 302 with a short body; /empty answers 204; /silent reads the
// request and never answers.
class python_origin {
public:
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    // "line 000000\n" ... for n lines.
    static std::string chunked_body(int n);

private:
    zandrel_test::temp_dir m_dir{"zandrel-origin"};
    std::uint16_t m_port = 0;
    std::unique_ptr<zandrel_test::process_runner> m_process;
};

// A certificate chain made by openssl in dir: root.crt (a self-signed CA), int.crt (an intermediate CA it
// issued) and leaf.crt / leaf.key (issued by the intermediate, for IP 127.0.0.1).
::testing::AssertionResult make_chain(const std::string& dir);

// openssl s_server on 127.0.0.1, TLS 1.2, answering GET with its status page.
class tls_server {
public:
    // extension_debug prints every TLS extension a client sends (server name, extended master secret...);
    // a client_ca file makes the server ask every client for a certificate issued by that CA (and print
    // the handshake messages it receives).
    tls_server(std::string cert, std::string key, bool extension_debug = false, std::string client_ca = {})
        : m_cert(std::move(cert)), m_key(std::move(key)), m_extension_debug(extension_debug),
          m_client_ca(std::move(client_ca)) {}
    // Sends the certificates of this file after its own.
    void set_chain(std::string chain) { m_chain = std::move(chain); }
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    // Everything the server printed so far.
    std::string output() const;
    void stop();

private:
    std::string m_cert;
    std::string m_key;
    bool m_extension_debug;
    std::string m_client_ca;
    std::string m_chain;
    zandrel_test::temp_dir m_dir{"zandrel-s_server"};
    std::uint16_t m_port = 0;
    std::unique_ptr<zandrel_test::process_runner> m_process;
};

}  // namespace nettest
