// A certificate authority made by openssl at test time in a test's own directory, and server
// certificates it issues for the names a test chooses (no key is ever kept in the repository).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel_test {

class test_ca {
  public:
    // Writes <dir>/ca.pem and <dir>/ca.key.
    ::testing::AssertionResult generate(const std::string& dir);
    // Writes <dir>/<stem>.pem and <dir>/<stem>.key: RSA 2048, issued by this CA, with the given
    // subjectAltName value (e.g. "DNS:localhost,IP:127.0.0.1").
    ::testing::AssertionResult issue(const std::string& stem, const std::string& subject_alt_name);

    // The CA certificate, for SSL_CERT_FILE or curl --cacert.
    std::string ca_file() const { return m_dir + "/ca.pem"; }
    std::string cert_file(const std::string& stem) const { return m_dir + "/" + stem + ".pem"; }
    std::string key_file(const std::string& stem) const { return m_dir + "/" + stem + ".key"; }

  private:
    ::testing::AssertionResult _openssl(const std::vector<std::string>& args, const std::string& what);

    std::string m_dir;
};

}  // namespace zandrel_test
