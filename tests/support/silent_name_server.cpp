// A name server that never answers, made real: the test (or a program of it) runs in a network and mount
// namespace of its own whose resolv.conf names only a server that takes every query and stays silent.
#include "support/silent_name_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace zandrel_test {

namespace {

constexpr const char* k_inside = "ZANDREL_SILENT_NAME_SERVER";
constexpr int k_no_namespace = 77;
// Generous: a sanitizer build runs slower; the name server's own time-outs are minutes.
constexpr auto k_run_limit = std::chrono::seconds(240);

std::string own_program() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> silent_name_server::wrapper() {
    return {"/usr/bin/unshare",
            "--user",
            "--map-root-user",
            "--net",
            "--mount",
            "/usr/bin/python3",
            std::string(ZANDREL_SOURCE_DIR) + "/tests/support/silent_dns.py"};
}

bool silent_name_server::inside() {
    return std::getenv(k_inside) != nullptr;
}

bool silent_name_server::run_current_test(const std::vector<std::pair<std::string, std::string>>& env) {
    if (inside()) return true;
    _run_inside(env);
    return false;
}

void silent_name_server::_run_inside(const std::vector<std::pair<std::string, std::string>>& env) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    temp_dir dir("zandrel-silent-dns");
    process_runner::options o;
    o.argv = wrapper();
    o.argv.insert(o.argv.end(), {own_program(), std::string("--gtest_filter=") + test->test_suite_name() +
                                                    "." + test->name()});
    o.env_set = env;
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
