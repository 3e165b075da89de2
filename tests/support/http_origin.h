// The small Python HTTP origin of tests/support/http_origin.py: started on a port from the system, plain
// or with TLS, with a bounded wait until it accepts connections; its routes are listed in the script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

class http_origin {
  public:
    struct options {
        // TLS with this certificate chain and key (PEM files); empty: plain HTTP.
        std::string cert_file;
        std::string key_file;
        // Also listen on ::1 (same port), so that "localhost" reaches it whichever address it resolves to.
        bool ipv6 = false;
    };

    http_origin();
    explicit http_origin(options opts);
    http_origin(const http_origin&) = delete;
    http_origin& operator=(const http_origin&) = delete;
    ~http_origin();

    ::testing::AssertionResult start();
    void stop();

    std::uint16_t port() const { return m_port; }
    // "<scheme>://<host>:<port><path>", the scheme after the TLS option; path begins with "/".
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // The body of /lines/<n>/…: "line 000000\n" ... for n lines.
    static std::string lines(int n);

  private:
    options m_opts;
    temp_dir m_dir{"zandrel-origin"};
    std::uint16_t m_port = 0;
    std::unique_ptr<process_runner> m_process;
};

}  // namespace zandrel_test
