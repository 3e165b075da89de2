// Start-up under the sibling applications' names: what each registers ("nsid.mng.http" only, with its own
// port, limit, framing record and module rows), its database record, whether its service starts, and that
// "kwel.client" fails as configured: its timer rows carry no plug-in factory and its modules name relative
// library files, which are never loaded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/util_env.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_timer.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/_st_dbi_conf.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovknetsrv/ovknetsrv.h"
#include "product/zandrel_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

struct app_case {
    const char* name;
    int init_result;
    std::vector<std::uint16_t> ports;
    std::uint32_t max_connections;
    const char* btp;
    const char* btp_library;
    // Route ids of "nsid.mng.http", in key order.
    std::vector<std::string> bsids;
    // The database record its timer configuration adds beside "db.none"; empty: none.
    const char* extra_db_id;
    // Whether "nsid.mng.http" can be started afterwards.
    bool starts;
    // Log lines (function, message) that must be there.
    std::vector<std::pair<std::string, std::string>> logged;
};

// init runs once per process, so each name is tried in a process of its own (a death-test child re-executes
// this test alone). The child reports what differs on standard error.
int init_in_fresh_process(const std::string& dir, const app_case& c) {
    std::vector<std::string> faults;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
    };
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    if (::chdir(dir.c_str()) != 0) faults.push_back("chdir failed");

    // Everything logged from the start on, in the file start-up points the log at.
    product_test::log_probe log(ovkcppbase::ovkdbglog::_default_path());
    const int result = ovkproduct::util_env::init(c.name, ovkproduct::util_timer::m_timer);
    expect(result == c.init_result, "init result " + std::to_string(result));

    const auto& confs = ovkcppnet::published_netsrv_confs;
    expect(confs.size() == 1 && confs.count("nsid.mng.http") == 1, "not exactly nsid.mng.http registered");
    if (confs.count("nsid.mng.http") == 1) {
        const ovkcppnet::_st_netsrv_conf& conf = confs.at("nsid.mng.http");
        expect(conf.ports == c.ports, "ports");
        expect(conf.ipaddrs == std::vector<std::string>{""}, "addresses");
        expect(conf.max_connections == c.max_connections,
               "max_connections " + std::to_string(conf.max_connections));
        expect(conf.ntp.name == "ntp.http", "transport record " + conf.ntp.name);
        expect(conf.btp.name == c.btp && conf.btp.library == c.btp_library,
               "framing record " + conf.btp.name);
        expect(conf.send_timeout == 32 && conf.recv_timeout == 32 && conf.connect_timeout == 8, "time-outs");
        std::vector<std::string> bsids;
        for (const auto& [bsid, row] : conf.modules) bsids.push_back(bsid);
        expect(bsids == c.bsids, "module rows");
    }
    expect(ovkcppnet::ovknetsrv::running("nsid.mng.http") == false, "started by init");
    expect(ovkcppnet::dbi_conf_registry::find("db.none").has_value(), "db.none missing");
    if (c.extra_db_id[0] != '\0') {
        const auto extra = ovkcppnet::dbi_conf_registry::find(c.extra_db_id);
        expect(extra.has_value() && extra->name == "dbi.mysql" && extra->charset == "gbk",
               std::string(c.extra_db_id) + " record");
    }

    const int started = ovkproduct::util_netsrv::service_start("nsid.mng.http", {});
    expect((started == 0) == c.starts, "service_start " + std::to_string(started));
    expect(!zandrel_test::loopback::listening_by(::getpid(), c.ports.front()), "listens on its seeded port");
    for (const auto& [function, message] : c.logged) {
        expect(log.logged(function, message), "no line '" + message + "' of '" + function + "'");
    }
    ovkcppnet::ovknetsrv::destroy_all();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    for (const std::string& f : faults) std::fprintf(stderr, "%s: %s\n", c.name, f.c_str());
    return faults.empty() ? 0 : 1;
}

TEST(AppNamesDeathTest, EachSiblingRegistersItsOwnClientService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> two = {"0x01-0x01-c", "0x01-0x02-c"};
    const app_case cases[] = {
        {"dunmarsh.client",
         0,
         {61001},
         0,
         "btp.btphttp",
         "ovkcppnet.btphttp.dll",
         two,
         "db.ovkproduct",
         true,
         {}},
        {"tarnkeep", 0, {61002}, 1024, "btp.http", "ovkcppnet.btphttp.dll", two, "", true, {}},
        // Fails by construction: its two timer rows name no plug-in factory, and its module rows name library
        // files by relative path, which are refused.
        {"kwel.client",
         -1,
         {61002},
         1024,
         "btp.http",
         "ovkcppnet.btphttp.dll",
         {"0x01-0x01-c", "0x01-0x0b-c", "0x01-0x0c-c", "0x01-0x0d-c"},
         "",
         false,
         {{"ovkcppnet::ovktimer::register_module",
           "iter->second.mod_create is NULL with id 'terminal.p0101'"},
          {"ovkproduct::xml_kwel::_init_net_timer", "timer.register_module failed"},
          {"ovkproduct::xml_kwel::init_net", "xml_kwel::_init_net_timer failed"},
          {"ovkproduct::util_env::init", "xml_kwel::init_net failed"},
          {"", "ovkfile::load_lib failed with bsid '0x01-0x01-c'"}}},
    };
    for (const app_case& c : cases) {
        zandrel_test::temp_dir dir{"zandrel-app"};
        ASSERT_TRUE(dir.ok());
        const std::string canonical = std::filesystem::canonical(dir.path()).string();
        EXPECT_EXIT(std::_Exit(init_in_fresh_process(canonical, c)), ::testing::ExitedWithCode(0), "")
            << "name '" << c.name << "'";
    }
}

}  // namespace
