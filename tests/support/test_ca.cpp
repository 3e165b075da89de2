// A certificate authority made by openssl at test time, and the server certificates it issues.
#include "support/test_ca.h"

#include <chrono>
#include <vector>

#include "support/process_runner.h"

namespace zandrel_test {

::testing::AssertionResult test_ca::generate(const std::string& dir) {
    // m_dir is stored here because issue and the file accessors build their paths from it, so
    // generate must run before issue.
    m_dir = dir;
    // -x509 with no -CA makes the certificate self-signed, and -nodes leaves the key unencrypted.
    // "ca" names the log files openssl-ca.out and openssl-ca.err.
    return _openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zandrel test CA",
                     "-keyout", m_dir + "/ca.key", "-out", ca_file()},
                    "ca");
}

::testing::AssertionResult test_ca::issue(const std::string& stem, const std::string& subject_alt_name) {
    // With -CA and -CAkey, req -x509 signs the new certificate with the CA's key instead of
    // self-signing. The stem names both the output files and the log files, so issuing the same
    // stem twice overwrites the earlier certificate and key.
    return _openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-CA", ca_file(), "-CAkey",
                     m_dir + "/ca.key", "-subj", "/CN=" + stem, "-addext", "subjectAltName=" + subject_alt_name,
                     "-keyout", key_file(stem), "-out", cert_file(stem)},
                    stem);
}

::testing::AssertionResult test_ca::_openssl(const std::vector<std::string>& args, const std::string& what) {
    // The program path is absolute, so the PATH variable plays no part. Each call's output and
    // errors go to files under m_dir named by what.
    process_runner::options o;
    o.argv = {"/usr/bin/openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdout_path = m_dir + "/openssl-" + what + ".out";
    o.stderr_path = m_dir + "/openssl-" + what + ".err";
    process_runner openssl(o);
    if (auto started = openssl.start(); !started) return started;
    if (!openssl.wait_for(std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << "openssl for " << what << " did not finish within 60 s";
    }
    // A non-zero exit reports the status and up to 4096 bytes of openssl's stderr in the failure
    // message.
    if (openssl.exit_code() != 0) {
        return ::testing::AssertionFailure() << "openssl for " << what << " failed (" << openssl.status_text()
                                             << "): " << openssl.read_stderr(4096);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zandrel_test
