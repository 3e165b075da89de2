// An SMTP server for the mailer's tests, run by Debian's /usr/bin/python3 on a free loopback port: the
// aiosmtpd server (real mail, decoded by Python's email package) or the scripted server (replies a real
// server will not give on demand). Each has a private directory for its mails, transcript and logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace product_test {

class smtp_peer {
  public:
    // The fields of one decoded mail ("key<TAB>value" lines; "attachment" may repeat).
    struct mail {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string raw;
        std::string body;
        std::vector<std::string> attachments;
        // The value of the first field called key; empty when none.
        std::string operator[](const std::string& key) const;
        std::vector<std::string> all(const std::string& key) const;
    };

    smtp_peer();
    // Makes a test certificate for alt_names in the peer's directory.
    ::testing::AssertionResult make_certificate(const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");
    // Starts tests/product/smtp_peers/<script> with args and --port <free port>; waits until it listens on
    // address (which the script is told with --host unless it is 127.0.0.1, every script's own).
    ::testing::AssertionResult start(const std::string& script, std::vector<std::string> args,
                                     const std::string& address = "127.0.0.1");
    // aiosmtpd with --dir, and with the certificate when tls is not "none"; listening on address (a
    // loopback address of either family).
    ::testing::AssertionResult start_aiosmtpd(const std::string& tls, std::vector<std::string> args = {},
                                              const std::string& address = "127.0.0.1");
    // The scripted server with --scenario, --transcript and the certificate when one was made.
    ::testing::AssertionResult start_scripted(const std::string& scenario,
                                              std::vector<std::string> args = {});

    // Ends the server (SIGTERM, then SIGKILL).
    void stop() { m_server->stop(); }

    std::uint16_t port() const { return m_port; }
    const zandrel_test::temp_dir& dir() const { return m_dir; }
    const std::string& cert_file() const { return m_certificate.cert_file(); }
    // The lines the scripted server received on its last connection (the launcher's probe excluded).
    std::vector<std::string> last_session() const;
    // Mail number n (from 1) as aiosmtpd stored and decoded it; waits up to 10 s for it to appear.
    ::testing::AssertionResult received(int n, mail& out) const;
    // How many mails aiosmtpd has stored.
    int mail_count() const;
    // The "mechanism<TAB>login" lines of the logins aiosmtpd accepted.
    std::string logins() const;

  private:
    zandrel_test::temp_dir m_dir{"zandrel-smtp"};
    zandrel_test::test_certificate m_certificate;
    std::unique_ptr<zandrel_test::process_runner> m_server;
    std::uint16_t m_port = 0;
};

}  // namespace product_test
