// An SMTP server for the mailer's tests, run by Debian's /usr/bin/python3 on a free loopback port: the
// aiosmtpd server (real mail, decoded by Python's email package) or the scripted server (replies a real
// server will not give on demand). Each has a private directory for its mails, transcript and logs.
#include "product/smtp_peer.h"

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/test_file.h"

namespace product_test {

namespace {

// Polls for files the server writes; only whether stat succeeds counts, so a directory or an
// unreadable file also counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Splits on newlines with getline, so a trailing newline adds no empty last line: "a\nb\n" gives
// {"a", "b"} and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Linear scan in file order; a missing key and a key with an empty value both give an empty
// string.
std::string smtp_peer::mail::operator[](const std::string& key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return v;
    }
    return {};
}

// Collects values in file order; received uses the count of "attachment" values to know how many
// attachment files to read.
std::vector<std::string> smtp_peer::mail::all(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : fields) {
        if (k == key) values.push_back(v);
    }
    return values;
}

smtp_peer::smtp_peer() = default;

::testing::AssertionResult smtp_peer::make_certificate(const std::string& alt_names) {
    // The certificate and key go into the peer's directory, where start_aiosmtpd and
    // start_scripted pick them up through cert_file and key_file.
    return m_certificate.generate(m_dir.path(), "localhost", alt_names);
}

::testing::AssertionResult smtp_peer::start(const std::string& script, std::vector<std::string> args,
                                            const std::string& address) {
    if (address != "127.0.0.1") args.insert(args.end(), {"--host", address});
    // Another program may take the free port before the server binds it; a new port then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An address containing ':' is IPv6, so the free port is sought in that family.
        m_port = zandrel_test::loopback::free_port(address.find(':') != std::string::npos);
        zandrel_test::process_runner::options o;
        o.argv = {"/usr/bin/python3", std::string(ZANDREL_SOURCE_DIR) + "/tests/product/smtp_peers/" + script,
                  "--port", std::to_string(m_port)};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdout_path = m_dir.file("server.out");
        o.stderr_path = m_dir.file("server.err");
        o.stop_grace = std::chrono::milliseconds(2000);
        m_server = std::make_unique<zandrel_test::process_runner>(o);
        // A failure to launch is returned at once without another attempt.
        if (auto started = m_server->start(); !started) return started;
        auto listening = m_server->wait_listening(m_port, std::chrono::seconds(30), address);
        // Success returns; a server still running but not listening in 30 s also returns its
        // failure, so only a server that exited, such as one that lost the port, gets a new port.
        if (listening || m_server->running()) return listening;
    }
    // After three exits, the report carries the last attempt's stderr.
    return ::testing::AssertionFailure() << script << " did not listen: " << m_server->read_stderr(4096);
}

::testing::AssertionResult smtp_peer::start_aiosmtpd(const std::string& tls, std::vector<std::string> args,
                                                     const std::string& address) {
    args.insert(args.end(), {"--dir", m_dir.path(), "--tls", tls});
    // Any tls other than "none" needs make_certificate to have been called first.
    if (tls != "none") args.insert(args.end(), {"--cert", cert_file(), "--key", m_certificate.key_file()});
    return start("aiosmtpd_peer.py", args, address);
}

::testing::AssertionResult smtp_peer::start_scripted(const std::string& scenario,
                                                     std::vector<std::string> args) {
    args.insert(args.end(), {"--scenario", scenario, "--transcript", m_dir.file("transcript")});
    // The certificate is passed only once make_certificate has produced a certificate file.
    if (!cert_file().empty())
        args.insert(args.end(), {"--cert", cert_file(), "--key", m_certificate.key_file()});
    return start("scripted_smtp_peer.py", args);
}

// Each marker clears the collected lines, so only the last connection remains; lines are kept only
// after the second marker. Example: "-- connection", "-- closed", "-- connection", "EHLO x", "--
// closed" gives {"EHLO x"}.
std::vector<std::string> smtp_peer::last_session() const {
    // The probe of wait_listening opened the first connection; a session is what follows its marker.
    const std::vector<std::string> lines = lines_of(zandrel_test::test_file::read(m_dir.file("transcript")));
    std::vector<std::string> session;
    int connections = 0;
    for (const std::string& line : lines) {
        if (line == "-- connection") {
            ++connections;
            session.clear();
        } else if (line != "-- closed" && connections > 1) {
            session.push_back(line);
        }
    }
    return session;
}

::testing::AssertionResult smtp_peer::received(int n, mail& out) const {
    const std::string base = m_dir.file("mail-" + std::to_string(n));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The .fields file is taken as the sign that the mail is stored; polled every 20 ms.
    while (!exists(base + ".fields")) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << "no mail " << n
                   << "; server said: " << zandrel_test::test_file::read(m_dir.file("server.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Clears out so nothing from an earlier mail survives.
    out = {};
    for (const std::string& line : lines_of(zandrel_test::test_file::read(base + ".fields"))) {
        const auto tab = line.find('\t');
        // A line without a tab becomes a key with an empty value.
        out.fields.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    out.raw = zandrel_test::test_file::read(base + ".eml");
    out.body = zandrel_test::test_file::read(base + ".body");
    // Attachment files are numbered from 0, one per "attachment" field.
    for (std::size_t k = 0; k < out.all("attachment").size(); ++k) {
        out.attachments.push_back(zandrel_test::test_file::read(base + ".att-" + std::to_string(k)));
    }
    return ::testing::AssertionSuccess();
}

int smtp_peer::mail_count() const {
    int n = 0;
    while (exists(m_dir.file("mail-" + std::to_string(n + 1) + ".fields"))) ++n;
    return n;
}

std::string smtp_peer::logins() const {
    return zandrel_test::test_file::read(m_dir.file("logins"));
}

}  // namespace product_test
