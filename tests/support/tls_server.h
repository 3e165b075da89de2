// openssl s_server on 127.0.0.1 with a certificate of the test's choosing, offering one TLS version only:
// a TLS peer whose version, chain and client-certificate request the test decides.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

class tls_server {
  public:
    struct options {
        std::string cert;
        std::string key;
        // Certificates sent after the server's own (a file of intermediates); empty: none.
        std::string chain;
        // The only version offered: "-tls1_2" or "-tls1_3".
        std::string version = "-tls1_2";
        // Prints every TLS extension a client sends (server name, extended master secret...).
        bool extension_debug = false;
        // Asks every client for a certificate issued by this CA and prints the handshake messages it
        // receives; empty: asks for none.
        std::string client_ca;
        // Serves the files of this directory (GET /NAME answers HTTP/1.0 200 with the file); empty: every
        // GET gets the server's status page.
        std::string www_dir;
    };

    explicit tls_server(options opts) : m_opts(std::move(opts)) {}
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    // Everything the server printed so far.
    std::string output() const;
    void stop();

  private:
    options m_opts;
    temp_dir m_dir{"zandrel-s_server"};
    std::uint16_t m_port = 0;
    std::unique_ptr<process_runner> m_process;
};

}  // namespace zandrel_test
