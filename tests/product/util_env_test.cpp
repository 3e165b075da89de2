// Start-up of the product layer by application name: what every name leaves behind (log on, "app.path",
// "app.name"), which names are known, and that the program's own name registers its services.
#include "common/util/util_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/util_netsrv.h"
#include "common/util/util_timer.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "product/zandrel_process.h"
#include "support/temp_dir.h"

namespace {

struct name_case {
    const char* name;
    int result;
};

// init runs once per process and some names register services, so each name is tried in a process of its
// own (a death-test child re-executes this test alone). The child reports what differs on stderr.
int init_in_fresh_process(const std::string& dir, const name_case& c) {
    std::vector<std::string> faults;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
    };
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    if (::chdir(dir.c_str()) != 0) faults.push_back("chdir failed");

    const int result = ovkproduct::util_env::init(c.name, ovkproduct::util_timer::m_timer);
    expect(result == c.result, "result " + std::to_string(result));
    expect(ovkcppbase::g_dbglog_enabled == 1, "log is off");
    expect(ovkcppbase::g_dbglog_scrambled == 1, "log is not scrambled");
    expect(ovkcppbase::ovkenv::get_string("app.path") == dir + "/",
           "app.path '" + ovkcppbase::ovkenv::get_string("app.path") + "'");
    expect(ovkcppbase::ovkenv::get_string("app.name") == c.name,
           "app.name '" + ovkcppbase::ovkenv::get_string("app.name") + "'");
    // Neither known-but-empty nor unknown names register a service or publish the tuning parameters.
    expect(ovkcppbase::ovkenv::get_string("empty.circle.limit.count").empty(), "tuning parameters published");
    const auto queued = ovkcppbase::ovkdbglog::current()->lines();
    const std::string invalid = std::string("] invalid appname '") + c.name + "'";
    const bool logged_invalid = std::any_of(queued.begin(), queued.end(), [&](const std::string& l) {
        return l.ends_with(invalid) && l.find(":ovkproduct::util_env::init:") != std::string::npos;
    });
    expect(logged_invalid == (c.result != 0),
           "invalid appname line logged: " + std::to_string(logged_invalid));
    expect(ovkproduct::util_netsrv::service_start("nsid.local.proxy", {}) == -1, "nsid.local.proxy starts");

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    for (const std::string& f : faults) std::fprintf(stderr, "%s: %s\n", c.name, f.c_str());
    return faults.empty() ? 0 : 1;
}

TEST(UtilEnvDeathTest, EveryNameTurnsTheLogOnAndRecordsPathAndName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const name_case cases[] = {
        {"vantor.service", 0},
        // Compared exactly: letter case, blanks and prefixes count.
        {"Zandrel", -1},
        {"ZANDREL", -1},
        {"zandrel ", -1},
        {"zandrel.client", -1},
        {"Vantor.Service", -1},
        {"", -1},
        // Stored byte for byte.
        {"代理", -1},
    };
    for (const name_case& c : cases) {
        zandrel_test::temp_dir dir{"zandrel-env"};
        ASSERT_TRUE(dir.ok());
        // The directory as the system spells it, so app.path compares byte for byte.
        const std::string canonical = std::filesystem::canonical(dir.path()).string();
        EXPECT_EXIT(std::_Exit(init_in_fresh_process(canonical, c)), ::testing::ExitedWithCode(0), "")
            << "name '" << c.name << "'";
    }
}

TEST(UtilEnv, ProgramNameRegistersItsServicesWithoutStartingThem) {
    const product_test::zandrel_init_state& state = product_test::init_zandrel_once();
    ASSERT_EQ(state.result, 0);
    EXPECT_EQ(state.env.at("app.name"), "zandrel");
    ASSERT_FALSE(state.env.at("app.path").empty());
    EXPECT_EQ(state.env.at("app.path").back(), '/');
    EXPECT_EQ(state.env.at("app.path"), std::filesystem::current_path().string() + "/");
    EXPECT_FALSE(state.local_running);
    EXPECT_FALSE(state.remote_running);
}

TEST(UtilNetsrv, StartOfAnUnregisteredNameFails) {
    ASSERT_EQ(product_test::init_zandrel_once().result, 0);
    ovkcppbase::g_dbglog_enabled = 1;
    product_test::log_probe log;
    EXPECT_EQ(ovkproduct::util_netsrv::service_start("nsid.no.such.service", {}), -1);
    EXPECT_TRUE(log.logged("", "can not find netsrv with id 'nsid.no.such.service'"));
    EXPECT_TRUE(log.logged("ovkproduct::util_netsrv::service_start", "m_netsrv.create failed"));
}

}  // namespace
