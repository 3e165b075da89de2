// The program's network set-up made at start-up: the tuning parameters in the environment, the "db.none"
// database record, the three services as registered, and starting a registered service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/util/util_netsrv.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/_st_dbi_conf.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovknetsrv/ovknetsrv.h"
#include "product/zandrel_process.h"
#include "support/loopback.h"

namespace {

// Fixture for tests that read the process-wide state left by the single util_env::init("zandrel")
// call, so services started in one test stay registered for the others unless that test destroys
// them.
class NetsrvConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        // init_zandrel_once runs the set-up only on its first call and caches the result, so a
        // failed init fails every test here instead of being retried.
        ASSERT_EQ(product_test::init_zandrel_once().result, 0);
        // Set before each test because the last test checks that service_start's refusal reaches
        // the log file.
        ovkcppbase::g_dbglog_enabled = 1;
    }
};

TEST_F(NetsrvConfig, EnvironmentHoldsTheDispatcherTuning) {
    // Reads the snapshot taken right after init, not the live environment, so later changes to
    // ovkenv by other tests do not affect this check.
    const auto& env = product_test::init_zandrel_once().env;
    // count first so a missing key fails with a clear assertion instead of at() throwing.
    ASSERT_EQ(env.count("empty.circle.limit.count"), 1u);
    ASSERT_EQ(env.count("empty.circle.sleep.time"), 1u);
    EXPECT_EQ(env.at("empty.circle.limit.count"), "40960");
    EXPECT_EQ(env.at("empty.circle.sleep.time"), "300");
}

TEST_F(NetsrvConfig, RegistryKeepsTheServicesDatabaseRecordNotTheTimers) {
    const auto dbi = ovkcppnet::dbi_conf_registry::find("db.none");
    ASSERT_TRUE(dbi.has_value());
    // The record is looked up by "db.none" but its name field is "dbi.none", so key and name are
    // checked separately.
    EXPECT_EQ(dbi->name, "dbi.none");
    EXPECT_EQ(dbi->library, "ovkcppbase.dbinone.dll");
    EXPECT_EQ(dbi->host, "127.0.0.1");
    EXPECT_EQ(dbi->port, 3306);
    EXPECT_EQ(dbi->charset, "gbk");
    // Minimum and maximum are both 4, so the pool size is fixed.
    EXPECT_EQ(dbi->min_connections, 4u);
    EXPECT_EQ(dbi->max_connections, 4u);
}

// The records as registered: components, counts, seeded lists, settings and the completed module rows.
TEST_F(NetsrvConfig, ServicesAreRegisteredAsConfigured) {
    // Expected row of a service's module map, which is keyed by bsid.
    struct module_case {
        const char* bsid;
        const char* name;
        const char* library;
        const char* note;
    };
    // Holds only the fields that differ between services; settings shared by all three are checked
    // as literals in the loop.
    struct service_case {
        const char* nsid;
        const char* ntp;
        const char* ntp_library;
        const char* btp;
        const char* btp_library;
        std::uint32_t io_timeout;
        std::uint32_t max_connections;
        std::vector<module_case> modules;
    };
    // The two proxies share transport settings and timeouts, but local.proxy allows 65535
    // connections while remote.proxy has 0.
    const service_case cases[] = {
        {"nsid.mng.http",
         "ntp.http",
         "ovkcppnet.ntphttp.dll",
         "btp.http",
         "ovkcppnet.btphttp.dll",
         32,
         1024,
         {{"0x01-0x01-c", "mr0101c", "common.mr0101c.dll", "http文件下载缓存客户端模块"},
          {"0x01-0x02-c", "mr0102c", "common.mr0102c.dll", "http文件下载本地文件客户端模块"}}},
        {"nsid.local.proxy",
         "ntp.tcp",
         "ovkcppnet.ntptcp.dll",
         "btp.none",
         "ovkcppnet.btpnone.dll",
         86400,
         65535,
         {{"0x01-0x03-s", "mr0103s", "common.mr0103s.dll", "http代理转发服务端模块"}}},
        {"nsid.remote.proxy",
         "ntp.tcp",
         "ovkcppnet.ntptcp.dll",
         "btp.none",
         "ovkcppnet.btpnone.dll",
         86400,
         0,
         {{"0x01-0x03-c", "mr0103c", "common.mr0103c.dll", "http代理转发客户端模块"}}},
    };
    const auto& confs = ovkcppnet::published_netsrv_confs;
    // With exactly three entries, finding each case below also proves no other service is present.
    ASSERT_EQ(confs.size(), 3u) << "no other service is registered here";
    for (const service_case& c : cases) {
        SCOPED_TRACE(c.nsid);
        // count before at() so an unregistered nsid fails instead of throwing.
        ASSERT_EQ(confs.count(c.nsid), 1u);
        const ovkcppnet::_st_netsrv_conf& conf = confs.at(c.nsid);
        EXPECT_EQ(conf.nsid, c.nsid);
        // Both database references point at the same db.none record checked in the previous test.
        EXPECT_EQ(conf.rdbi.db_id, "db.none");
        EXPECT_EQ(conf.ldbi.db_id, "db.none");
        EXPECT_EQ(conf.ntp.name, c.ntp);
        EXPECT_EQ(conf.ntp.library, c.ntp_library);
        EXPECT_EQ(conf.btp.name, c.btp);
        EXPECT_EQ(conf.btp.library, c.btp_library);
        EXPECT_EQ(conf.md.name, "md.general");
        EXPECT_EQ(conf.md.library, "ovkcppnet.mdgeneral.dll");
        EXPECT_EQ(conf.iocp_size, 8u);
        EXPECT_EQ(conf.worker_count, 16u);
        EXPECT_EQ(conf.addrmode, 1);
        // One empty address with port 61002: the seeded lists that the start test below relies on.
        EXPECT_EQ(conf.ipaddrs, std::vector<std::string>{""});
        EXPECT_EQ(conf.ports, std::vector<std::uint16_t>{61002});
        EXPECT_EQ(conf.recv_bufsize, 65535u);
        EXPECT_EQ(conf.send_bufsize, 65535u);
        EXPECT_EQ(conf.connect_timeout, 8u);
        // Send and receive timeouts share one per-service value: 32 for nsid.mng.http, 86400 for
        // both proxies.
        EXPECT_EQ(conf.send_timeout, c.io_timeout);
        EXPECT_EQ(conf.recv_timeout, c.io_timeout);
        EXPECT_EQ(conf.max_connections, c.max_connections);
        EXPECT_FALSE(conf.ssl_on_accept);
        // Equal sizes plus every listed bsid being found means the map holds exactly the listed
        // modules.
        ASSERT_EQ(conf.modules.size(), c.modules.size());
        for (const module_case& m : c.modules) {
            ASSERT_EQ(conf.modules.count(m.bsid), 1u) << m.bsid;
            const ovkcppnet::_st_module_conf& row = conf.modules.at(m.bsid);
            EXPECT_EQ(row.name, m.name);
            EXPECT_EQ(row.bsid, m.bsid);
            EXPECT_EQ(row.library, m.library);
            EXPECT_EQ(row.note, m.note);
        }
    }
    // Checks db.none also directly in published_dbi_confs.
    ASSERT_EQ(ovkcppnet::published_dbi_confs.count("db.none"), 1u);
    EXPECT_EQ(ovkcppnet::published_dbi_confs.at("db.none").host, "127.0.0.1");
}

// Services without a server-side module: started with whatever lists they hold (the seeded loopback:61002
// in a fresh process), they listen nowhere. A second start of a running service fails and leaves it running.
TEST_F(NetsrvConfig, ClientOnlyServicesStartWithoutListeningAndRefuseASecondStart) {
    // Both services carry only modules whose bsid ends in "-c", so a start opens no listener.
    for (const char* nsid : {"nsid.mng.http", "nsid.remote.proxy"}) {
        SCOPED_TRACE(nsid);
        // The empty second argument starts the service with the lists it already holds.
        ASSERT_EQ(ovkproduct::util_netsrv::service_start(nsid, {}), 0);
        EXPECT_TRUE(ovkcppnet::ovknetsrv::running(nsid));
        EXPECT_TRUE(ovkcppnet::ovknetsrv::listen_ports(nsid).empty());
        // Checks at socket level that this process listens on no loopback port 61002, beyond the
        // service's own empty port list.
        EXPECT_FALSE(zandrel_test::loopback::listening_by(::getpid(), 61002));

        // The probe is created after the first start, so only lines from the second start are
        // examined.
        product_test::log_probe log;
        // The second start returns -1 and must log both the general refusal, from any function,
        // and service_start's own failure line.
        EXPECT_EQ(ovkproduct::util_netsrv::service_start(nsid, {}), -1);
        EXPECT_TRUE(log.logged("", std::string("netsrv has been ran with id '") + nsid + "'"));
        EXPECT_TRUE(log.logged("ovkproduct::util_netsrv::service_start", "m_netsrv.create failed"));
        EXPECT_TRUE(ovkcppnet::ovknetsrv::running(nsid));

        // Destroyed so later tests find the service stopped.
        ovkcppnet::ovknetsrv::destroy(nsid);
        EXPECT_FALSE(ovkcppnet::ovknetsrv::running(nsid));
    }
}

}  // namespace
