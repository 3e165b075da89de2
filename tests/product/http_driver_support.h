// What the HTTP client's end-to-end tests share: one run of zandrel_http_driver in a working directory of
// its own, with the suite's state and configuration directories and a chosen CA file, and its outcome.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zandrel_test {

class http_driver_run {
  public:
    struct outcome {
        int exit_code = -1;
        std::string out;
        std::string err;
        // "exit 1", "signal 11", ... and the error output, for messages.
        std::string status;
    };

    // A working directory with an empty "downloads/".
    http_driver_run();

    // Runs "zandrel_http_driver [--recv-timeout N] <command> <url>" to its end. ca_file becomes
    // SSL_CERT_FILE; empty leaves only the system's store (and the program's own CA) to trust. A wrapper (a
    // program and its arguments) runs the driver's command line instead of the driver itself.
    outcome run(const std::string& command, const std::string& url, const std::string& ca_file = "",
                const std::vector<std::string>& wrapper = {});
    // How long a run may take before it is stopped (a run that hangs fails rather than holding the suite);
    // 300 s unless set.
    void set_run_limit(std::chrono::seconds limit) { m_run_limit = limit; }
    // The service's receive time-out in the runs that follow; the program's own unless set.
    void set_recv_timeout(std::chrono::seconds timeout) { m_recv_timeout = timeout; }
    // The debug log the runs wrote, as text.
    std::string log() const;

    const std::string& dir() const { return m_dir.path(); }
    std::string downloads() const { return m_dir.file("downloads"); }
    // Names in downloads/, sorted; hidden files (a temporary file left behind) included.
    std::vector<std::string> downloaded_names() const;

    // The configuration directory every run shares, so the TLS material is made once per suite.
    static const std::string& config_home();

  private:
    temp_dir m_dir{"zandrel-http-driver"};
    // Generous: a sanitizer build runs slower, and a receive time-out alone takes 32 s.
    std::chrono::seconds m_run_limit{300};
    std::chrono::seconds m_recv_timeout{0};
};

}  // namespace zandrel_test
