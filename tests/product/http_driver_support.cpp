// One run of zandrel_http_driver and its outcome.
#include "product/http_driver_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "product/proxy_e2e_support.h"
#include "support/process_runner.h"

namespace zandrel_test {

// Runs zandrel_http_driver once per object in a temporary directory of its own and reports how it
// ended. The constructor makes downloads/ there, and run() uses that directory as the working
// directory, so the driver's relative "downloads/" paths land in it. Afterwards,
// downloaded_names() and log() read back what the run left.
http_driver_run::http_driver_run() {
    ::mkdir(m_dir.file("downloads").c_str(), 0755);
}

const std::string& http_driver_run::config_home() {
    // A function-local static: it is made on the first call and shared by every run in the
    // process.
    static temp_dir dir{"zandrel-http-config"};
    return dir.path();
}

http_driver_run::outcome http_driver_run::run(const std::string& command, const std::string& url,
                                              const std::string& ca_file,
                                              const std::vector<std::string>& wrapper) {
    process_runner::options o;
    // The wrapper comes first, so a wrapper such as a shell's exec "$0" "$@" receives the driver
    // as its command.
    o.argv = wrapper;
    o.argv.push_back(ZANDREL_HTTP_DRIVER);
    // Zero leaves the option out, so the driver keeps its own time-out.
    if (m_recv_timeout.count() != 0)
        o.argv.insert(o.argv.end(), {"--recv-timeout", std::to_string(m_recv_timeout.count())});
    o.argv.insert(o.argv.end(), {command, url});
    o.cwd = m_dir.path();
    o.env_set = {{"XDG_STATE_HOME", m_dir.file("state")}, {"XDG_CONFIG_HOME", config_home()}};
    // Clearing both variables stops an inherited environment from adding CAs. A given ca_file
    // becomes the only SSL_CERT_FILE.
    o.env_unset = {"SSL_CERT_DIR"};
    if (ca_file.empty()) {
        o.env_unset.push_back("SSL_CERT_FILE");
    } else {
        o.env_set.emplace_back("SSL_CERT_FILE", ca_file);
    }
    o.stdout_path = m_dir.file("driver.out");
    o.stderr_path = m_dir.file("driver.err");
    process_runner driver(o);
    outcome result;
    if (auto started = driver.start(); !started) {
        result.status = started.message();
        return result;
    }
    if (!driver.wait_for(m_run_limit)) driver.stop();
    // Unless exited() holds, for example after stop(), the exit code stays -1.
    result.exit_code = driver.exited() ? driver.exit_code() : -1;
    result.out = driver.read_stdout();
    result.err = driver.read_stderr();
    result.status = driver.status_text() + "; error output: " + driver.read_stderr(4000);
    return result;
}

std::string http_driver_run::log() const {
    return debug_log_text(m_dir.file("state"), m_dir);
}

std::vector<std::string> http_driver_run::downloaded_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code form, a missing downloads/ ends the loop and yields an empty list
    // instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(downloads(), ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zandrel_test
