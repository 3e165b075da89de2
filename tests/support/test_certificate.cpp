// A self-signed TLS certificate for localhost and 127.0.0.1 with its private key, made by openssl in a
// test's own directory at test time (no key is ever kept in the repository).
#include "support/test_certificate.h"

#include <chrono>

#include "support/process_runner.h"

namespace zandrel_test {

::testing::AssertionResult test_certificate::generate(const std::string& dir) {
    return generate(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
}

::testing::AssertionResult test_certificate::generate(const std::string& dir, const std::string& common_name,
                                                      const std::string& alt_names) {
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    process_runner::options o;
    o.argv = {"/usr/bin/openssl",
              "req",
              "-x509",
              "-newkey",
              "rsa:2048",
              "-nodes",
              "-days",
              "2",
              "-subj",
              "/CN=" + common_name,
              "-addext",
              "subjectAltName=" + alt_names,
              "-keyout",
              key,
              "-out",
              cert};
    o.stdout_path = dir + "/openssl.out";
    o.stderr_path = dir + "/openssl.err";
    process_runner openssl(o);
    if (auto started = openssl.start(); !started) return started;
    if (!openssl.wait_for(std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << "openssl req did not finish within 60 s";
    }
    if (openssl.exit_code() != 0) {
        return ::testing::AssertionFailure()
               << "openssl req failed (" << openssl.status_text() << "): " << openssl.read_stderr(4096);
    }
    m_cert = cert;
    m_key = key;
    return ::testing::AssertionSuccess();
}

}  // namespace zandrel_test
