// A resolver of the test's own, made real: the test (or a program of it) runs in a user, network and mount
// namespace of its own whose resolv.conf names only the test's name server (support/namespace_dns.py),
// one that never answers or one that answers the names of its zone (and sends the C library to a TCP side
// that never answers for the names it truncates, or answers over TCP only late), with the test's hosts file
// and nsswitch.conf where it gives them.
#include "support/name_server_namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

namespace {

constexpr const char* k_inside = "ZANDREL_NAME_SERVER_NAMESPACE";
constexpr const char* k_query_log = "ZANDREL_NS_QUERY_LOG";
constexpr int k_no_namespace = 77;
// Generous: a sanitizer build runs slower; the name server's own time-outs are minutes.
constexpr auto k_run_limit = std::chrono::seconds(240);

std::string own_program() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The namespace's files and name server, as namespace_dns.py reads them.
std::vector<std::pair<std::string, std::string>> environment_of(const name_server_namespace::setup& s) {
    std::vector<std::pair<std::string, std::string>> env = {{"ZANDREL_NS_RESOLV_CONF", s.resolv_conf}};
    if (s.hosts) env.emplace_back("ZANDREL_NS_HOSTS", *s.hosts);
    if (s.nsswitch) {
        env.emplace_back("ZANDREL_NS_NSSWITCH", *s.nsswitch);
        // Where the C library finds the stand-in module (it honours the variable for a program that is
        // not set-user-ID).
        env.emplace_back("LD_LIBRARY_PATH", ZANDREL_NSS_DIR);
    }
    if (!s.zone.empty()) env.emplace_back("ZANDREL_NS_ZONE", s.zone);
    if (s.drop_aaaa) env.emplace_back("ZANDREL_NS_DROP_AAAA", "1");
    if (!s.truncated.empty()) env.emplace_back("ZANDREL_NS_TRUNCATE", s.truncated);
    if (s.tcp_hold > 0) env.emplace_back("ZANDREL_NS_TCP_HOLD", std::to_string(s.tcp_hold));
    if (s.tcp_answer) env.emplace_back("ZANDREL_NS_TCP_ANSWER", std::to_string(*s.tcp_answer));
    if (!s.ipv4.empty()) env.emplace_back("ZANDREL_NS_IPV4", s.ipv4);
    if (!s.ipv6.empty()) env.emplace_back("ZANDREL_NS_IPV6", s.ipv6);
    return env;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

name_server_namespace::setup name_server_namespace::silent(const std::string& options) {
    setup s;
    s.resolv_conf = "nameserver 127.0.0.1\noptions " + options + "\n";
    return s;
}

name_server_namespace::setup name_server_namespace::desktop() {
    setup s;
    s.resolv_conf = "nameserver 127.0.0.1\nsearch .\noptions timeout:30 attempts:5\n";
    s.hosts = "127.0.0.1 localhost\n";
    s.nsswitch = "hosts: files zandreltest [NOTFOUND=return] dns\n";
    s.zone = std::string("router=127.0.0.1;www.zandrel.test=") + k_desktop_ipv4 + ",127.0.0.1";
    s.drop_aaaa = true;
    s.ipv4 = k_desktop_ipv4;
    return s;
}

name_server_namespace::setup name_server_namespace::dual_stack_desktop() {
    setup s = desktop();
    s.resolv_conf = "nameserver 127.0.0.1\nsearch .\noptions timeout:4 attempts:1\n";
    s.ipv6 = k_desktop_ipv6;
    return s;
}

name_server_namespace::setup name_server_namespace::hanging_tcp() {
    setup s = silent("timeout:1 attempts:1");
    s.hosts = "127.0.0.1 localhost\n127.0.0.1 hosts-file.zandrel.test\n";
    s.zone = "quick.zandrel.test=127.0.0.1";
    s.truncated = k_hanging;
    return s;
}

bool name_server_namespace::inside() {
    return std::getenv(k_inside) != nullptr;
}

bool name_server_namespace::run_current_test(const setup& s,
                                             const std::vector<std::pair<std::string, std::string>>& env) {
    if (inside()) return true;
    _run_inside(s, env);
    return false;
}

std::vector<std::string> name_server_namespace::queries() {
    const char* path = std::getenv(k_query_log);
    std::ifstream in(path != nullptr ? path : "");
    std::ostringstream text;
    text << in.rdbuf();
    return lines_of(text.str());
}

std::vector<std::string> name_server_namespace::system_addresses(const std::string& name) {
    temp_dir dir("zandrel-getent");
    process_runner::options o;
    o.argv = {"/usr/bin/getent", "ahosts", name};
    o.stdout_path = dir.file("out");
    process_runner run(o);
    if (!run.start() || !run.wait_for(k_run_limit)) return {};
    std::vector<std::string> addresses;
    // "ADDRESS STREAM NAME", then the same address for the other socket types.
    for (const std::string& line : lines_of(run.read_stdout())) {
        const std::string address = line.substr(0, line.find(' '));
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return addresses;
}

void name_server_namespace::_run_inside(const setup& s,
                                        const std::vector<std::pair<std::string, std::string>>& env) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    temp_dir dir("zandrel-namespace-dns");
    process_runner::options o;
    o.argv = {"/usr/bin/unshare",
              "--user",
              "--map-root-user",
              "--net",
              "--mount",
              "/usr/bin/python3",
              std::string(ZANDREL_SOURCE_DIR) + "/tests/support/namespace_dns.py",
              own_program(),
              std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    o.env_set = environment_of(s);
    o.env_set.insert(o.env_set.end(), env.begin(), env.end());
    o.env_set.emplace_back(k_query_log, dir.file("queries"));
    o.env_set.emplace_back(k_inside, "1");
    o.stdout_path = dir.file("out");
    o.stderr_path = dir.file("err");
    process_runner run(o);
    if (auto started = run.start(); !started) {
        ADD_FAILURE() << started.message();
        return;
    }
    if (!run.wait_for(k_run_limit)) run.stop();
    const std::string err = run.read_stderr(4000);
    if ((run.exited() && run.exit_code() == k_no_namespace) || err.starts_with("unshare")) {
        GTEST_SKIP() << "no namespace with a name server of its own here: " << err;
    }
    const std::string out = run.read_stdout(12000);
    EXPECT_TRUE(run.exited() && run.exit_code() == 0) << run.status_text() << "\n" << out << "\n" << err;
    EXPECT_NE(out.find("[       OK ]"), std::string::npos) << "the test did not run in the namespace:\n"
                                                           << out;
}

}  // namespace zandrel_test
