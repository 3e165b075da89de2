// A self-signed TLS certificate for localhost and 127.0.0.1 with its private key, made by openssl in a
// test's own directory at test time (no key is ever kept in the repository).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zandrel_test {

class test_certificate {
  public:
    // Writes <dir>/cert.pem and <dir>/key.pem (RSA 2048, CN and DNS name localhost, IP 127.0.0.1), or with
    // the given common name and subject alternative names ("DNS:a,IP:b").
    ::testing::AssertionResult generate(const std::string& dir);
    ::testing::AssertionResult generate(const std::string& dir, const std::string& common_name,
                                        const std::string& alt_names);

    // The certificate; being self-signed it is also the CA file that clients trust (curl --cacert).
    const std::string& cert_file() const { return m_cert; }
    const std::string& key_file() const { return m_key; }

  private:
    std::string m_cert;
    std::string m_key;
};

}  // namespace zandrel_test
