// A certificate chain made by openssl at test time in a test's own directory (no key is ever kept in the
// repository): a self-signed root CA, intermediate CAs each issued by the one above, and a leaf for
// localhost and 127.0.0.1 issued by the last of them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel_test {

class test_certificate_chain {
  public:
    // Writes into dir: root.crt, int1.crt ... int<intermediates>.crt (int1 issued by the root), leaf.crt and
    // leaf.key, and the files below.
    ::testing::AssertionResult generate(const std::string& dir, int intermediates);

    // The trust anchor a client is given.
    std::string root_file() const { return m_dir + "/root.crt"; }
    // The intermediates as a server sends them after its own certificate: the leaf's issuer first.
    std::string intermediates_file() const { return m_dir + "/intermediates.pem"; }
    // The leaf followed by the intermediates (what a server loads as its certificate chain).
    std::string leaf_chain_file() const { return m_dir + "/leaf-chain.pem"; }
    std::string leaf_file() const { return m_dir + "/leaf.crt"; }
    std::string key_file() const { return m_dir + "/leaf.key"; }

  private:
    ::testing::AssertionResult _openssl(const std::vector<std::string>& args) const;

    std::string m_dir;
};

}  // namespace zandrel_test
