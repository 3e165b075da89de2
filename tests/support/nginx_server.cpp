// An nginx web server for tests and benchmarks: a generated configuration in a private directory, one or
// more plain HTTP sites on free loopback ports (each with its own document root), optionally a TLS
// listener with a certificate made at start, and a bounded wait until every port accepts connections.
#include "support/nginx_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/loopback.h"
#include "support/test_file.h"

namespace zandrel_test {
namespace {

constexpr int k_start_attempts = 5;
constexpr auto k_listen_timeout = std::chrono::seconds(20);

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A port that no earlier pick of this start uses.
std::uint16_t distinct_free_port(bool ipv6, const std::vector<std::uint16_t>& taken) {
    for (int i = 0; i < 20; ++i) {
        const std::uint16_t p = loopback::free_port(ipv6);
        if (p != 0 && std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
    }
    return 0;
}

}  // namespace

nginx_server::nginx_server() : nginx_server(options{}) {}

nginx_server::nginx_server(options opts) : m_opts(opts) {
    m_opts.sites = std::max(1, m_opts.sites);
    if (!m_dir.ok()) return;  // start() reports it
    std::error_code ec;
    for (int i = 0; i < m_opts.sites; ++i) std::filesystem::create_directories(root(i), ec);
    std::filesystem::create_directories(m_dir.file("tmp"), ec);
}

nginx_server::~nginx_server() {
    stop();
}

::testing::AssertionResult nginx_server::start() {
    if (m_process) return ::testing::AssertionFailure() << "nginx already started";
    if (!m_dir.ok()) return ::testing::AssertionFailure() << "cannot make a temporary directory for nginx";
    if (m_opts.tls) {
        if (auto made = m_cert.generate(m_dir.path()); !made) return made;
    }
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        bool clash = false;
        result = _start_once(clash);
        if (result || !clash) break;
    }
    return result;
}

::testing::AssertionResult nginx_server::_start_once(bool& port_clash) {
    port_clash = false;
    m_ports.clear();
    m_tls_port = 0;
    std::vector<std::uint16_t> taken;
    for (int i = 0; i < m_opts.sites; ++i) {
        taken.push_back(distinct_free_port(m_opts.ipv6, taken));
        m_ports.push_back(taken.back());
    }
    if (m_opts.tls) {
        m_tls_port = distinct_free_port(m_opts.ipv6, taken);
        taken.push_back(m_tls_port);
    }
    if (std::find(taken.begin(), taken.end(), 0) != taken.end()) {
        return ::testing::AssertionFailure() << "no free loopback port for nginx";
    }
    if (!test_file::write(m_dir.file("nginx.conf"), _config())) {
        return ::testing::AssertionFailure() << "cannot write " << m_dir.file("nginx.conf");
    }
    // A failed start's log must not speak for the next one.
    std::error_code ec;
    std::filesystem::remove(m_dir.file("error.log"), ec);

    process_runner::options o;
    o.argv = {program, "-p", m_dir.path() + "/", "-c", m_dir.file("nginx.conf")};
    o.cwd = m_dir.path();
    o.stdout_path = m_dir.file("nginx.stdout");
    o.stderr_path = m_dir.file("nginx.stderr");
    auto process = std::make_unique<process_runner>(o);
    if (auto started = process->start(); !started) return started;
    for (const std::uint16_t p : taken) {
        auto listening = process->wait_listening(p, k_listen_timeout);
        if (!listening) {
            process->stop();
            const std::string log = error_log() + process->read_stderr();
            port_clash = contains(log, "Address already in use");
            return listening << "; nginx error log: " << log;
        }
    }
    m_process = std::move(process);
    return ::testing::AssertionSuccess();
}

void nginx_server::stop() {
    if (m_process) {
        // SIGTERM is nginx's fast shutdown; a master ends its workers before it exits.
        m_process->stop();
        m_process.reset();
    }
}

std::string nginx_server::_config() const {
    const std::string d = m_dir.path();
    std::ostringstream c;
    c << "daemon off;\n";
    if (m_opts.workers > 0) {
        c << "master_process on;\nworker_processes " << m_opts.workers << ";\n";
    } else {
        c << "master_process off;\n";
    }
    // Workers would otherwise switch to nobody and lose access to the private directory.
    if (::geteuid() == 0) c << "user root;\n";
    c << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\n"
      << "events { worker_connections 8192; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  sendfile on;\n"
      << "  tcp_nodelay on;\n"
      << "  keepalive_timeout 75s;\n"
      << "  keepalive_requests 1000000;\n"
      << "  default_type application/octet-stream;\n"
      << "  types { text/html html; text/plain txt; }\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c << "  " << temp << "_temp_path " << d << "/tmp/" << temp << ";\n";
    }
    auto server = [&](std::uint16_t port, int site, bool tls) {
        c << "  server {\n"
          << "    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n";
        if (m_opts.ipv6) c << "    listen [::1]:" << port << (tls ? " ssl" : "") << ";\n";
        c << "    server_name localhost;\n"
          << "    root " << root(site) << ";\n";
        if (tls) {
            c << "    ssl_certificate " << m_cert.cert_file() << ";\n"
              << "    ssl_certificate_key " << m_cert.key_file() << ";\n";
        }
        // What reached the origin: the site, the request line's parts and the fields a proxy must
        // keep or drop.
        c << "    location = /_echo {\n"
          << "      default_type text/plain;\n"
          << "      return 200 \"site=" << site << (tls ? " tls" : "")
          << "\\nmethod=$request_method\\nuri=$request_uri\\nhost=$http_host"
          << "\\nproxy_authorization=$http_proxy_authorization\\nproxy_connection=$http_proxy_"
             "connection\\n\";\n"
          << "    }\n"
          // Which connection of the server a request came on, and how many requests that connection has
          // carried: a proxy that keeps one upstream connection shows the same number counting up.
          << "    location = /_connection {\n"
          << "      default_type text/plain;\n"
          << "      return 200 \"connection=$connection requests=$connection_requests\\n\";\n"
          << "    }\n"
          << "  }\n";
    };
    for (int i = 0; i < m_opts.sites; ++i) server(m_ports[i], i, false);
    if (m_opts.tls) server(m_tls_port, 0, true);
    c << "}\n";
    return c.str();
}

std::uint16_t nginx_server::port(int site) const {
    return site >= 0 && static_cast<std::size_t>(site) < m_ports.size() ? m_ports[site] : 0;
}

std::string nginx_server::authority(int site) const {
    return "127.0.0.1:" + std::to_string(port(site));
}

std::string nginx_server::url(const std::string& path, int site) const {
    return "http://" + authority(site) + path;
}

std::string nginx_server::tls_url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(m_tls_port) + path;
}

std::string nginx_server::root(int site) const {
    return m_dir.file("site" + std::to_string(site));
}

std::string nginx_server::write_file(const std::string& relative, std::string_view data, int site) {
    if (!m_dir.ok()) return {};
    const std::string path = root(site) + "/" + relative;
    return test_file::write(path, data) ? path : std::string();
}

std::string nginx_server::write_pattern_file(const std::string& relative, std::uint64_t size,
                                             std::uint32_t seed, int site) {
    if (!m_dir.ok()) return {};
    return test_file::write_pattern(root(site) + "/" + relative, size, seed);
}

std::string nginx_server::error_log() const {
    return test_file::read(m_dir.file("error.log"));
}

std::string nginx_server::config_text() const {
    return test_file::read(m_dir.file("nginx.conf"));
}

}  // namespace zandrel_test
