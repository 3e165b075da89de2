// A root CA, its intermediates and a leaf, made by openssl req and openssl x509 in turn.
#include "support/test_certificate_chain.h"

#include <chrono>
#include <vector>

#include "support/process_runner.h"
#include "support/test_file.h"

namespace zandrel_test {

::testing::AssertionResult test_certificate_chain::_openssl(const std::vector<std::string>& args) const {
    // Running in m_dir lets the relative file names in args, such as root.key or leaf.ext, resolve
    // inside the chain's directory. Every step shares the same openssl.err file.
    process_runner::options o;
    o.argv = {"/usr/bin/openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = m_dir;
    o.stderr_path = m_dir + "/openssl.err";
    process_runner openssl(o);
    if (auto started = openssl.start(); !started) return started;
    // A time-out and a non-zero exit give the same failure. The message names args[0] (req or
    // x509) and up to 2048 bytes of stderr.
    if (!openssl.wait_for(std::chrono::seconds(60)) || openssl.exit_code() != 0) {
        return ::testing::AssertionFailure() << "openssl " << args[0] << ": " << openssl.read_stderr(2048);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult test_certificate_chain::generate(const std::string& dir, int intermediates) {
    // m_dir is set first because _openssl and the file accessors depend on it.
    m_dir = dir;
    // ca.ext marks each intermediate as a CA allowed to sign certificates. leaf.ext gives the leaf
    // its names. Both are passed to x509 through -extfile.
    if (!test_file::write(dir + "/ca.ext",
                          "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n") ||
        !test_file::write(dir + "/leaf.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")) {
        return ::testing::AssertionFailure() << "cannot write the extension files in " << dir;
    }
    if (auto done = _openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=test root", "-keyout", "root.key", "-out", "root.crt"});
        !done) {
        return done;
    }
    // Each certificate is issued by the one made before it; the leaf by the last intermediate.
    std::string issuer = "root";
    std::string intermediates_pem;
    // The loop runs intermediates + 1 times, and the last pass makes the leaf. For example, with
    // intermediates = 2: int1 is issued by root, int2 by int1, and the leaf by int2. With 0, the
    // root issues the leaf directly and intermediates_pem stays empty.
    for (int i = 1; i <= intermediates + 1; ++i) {
        const bool leaf = i > intermediates;
        const std::string name = leaf ? "leaf" : "int" + std::to_string(i);
        const std::string subject = leaf ? "/CN=localhost" : "/CN=test intermediate " + std::to_string(i);
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", name + ".key", "-out",
             name + ".csr"},
            {"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".crt", "-CAkey", issuer + ".key",
             "-set_serial", std::to_string(i + 1), "-days", "2", "-extfile", leaf ? "leaf.ext" : "ca.ext",
             "-out", name + ".crt"},
        };
        for (const auto& step : steps) {
            if (auto done = _openssl(step); !done) return done;
        }
        // Prepending each new intermediate puts the leaf's issuer first. After int1 and int2, the
        // text is int2 followed by int1.
        if (!leaf) intermediates_pem = test_file::read(dir + "/" + name + ".crt") + intermediates_pem;
        issuer = name;
    }
    // leaf-chain.pem is the leaf followed by that same intermediates text.
    if (!test_file::write(intermediates_file(), intermediates_pem) ||
        !test_file::write(leaf_chain_file(), test_file::read(leaf_file()) + intermediates_pem)) {
        return ::testing::AssertionFailure() << "cannot write the chain files in " << dir;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zandrel_test
