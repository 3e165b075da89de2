// The service container: registration, start and stop, start failures, requests on stopped services,
// and the echo path end to end.
#include "ovknetsrv/ovknetsrv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "ovkbtpnone/ovkbtpnone.h"
#include "ovkntptcp/ovkntptcp.h"
#include "test_modules.h"

namespace {

using namespace ovkcppnet;
using nettest::service;
using nettest::service_options;
using nettest::tcp_client;

service_options echo_options(const std::string& stem) {
    service_options o;
    o.nsid = nettest::unique_nsid(stem);
    o.modules = {{"0x01-0x01-s", &nettest::echo_module::create}};
    return o;
}

TEST(OvkNetsrv, RecordsAreDeepValues) {
    _st_netsrv_conf a;
    EXPECT_EQ(1, a.addrmode);
    EXPECT_EQ(0u, a.recv_bufsize + a.send_bufsize + a.connect_timeout + a.send_timeout + a.recv_timeout +
                      a.max_connections);
    EXPECT_FALSE(a.ssl_on_accept);
    EXPECT_TRUE(a.ipaddrs.empty() && a.ports.empty() && a.modules.empty());
    a.ipaddrs = {"a"};
    a.modules["0x01-0x01-s"].name = "m";
    _st_netsrv_conf b;
    b.ipaddrs = {"x", "y", "z"};
    a = b;
    EXPECT_EQ(3u, a.ipaddrs.size());
    _st_netsrv_conf c = b;
    c.ports.push_back(1);
    c.modules["k"].name = "changed";
    EXPECT_TRUE(b.ports.empty());
    EXPECT_TRUE(b.modules.empty());
    _publish_confs({{"db.one", {}}}, {{"n1", a}});
    _publish_confs({{"db.two", {}}}, {{"n2", b}});
    EXPECT_EQ(1u, published_dbi_confs.count("db.two"));
    EXPECT_EQ(0u, published_dbi_confs.count("db.one"));
    EXPECT_EQ(1u, published_netsrv_confs.count("n2"));
    EXPECT_EQ(1u, published_netsrv_confs.size());
}

TEST(OvkNetsrv, EchoEndToEnd) {
    service svc(echo_options("echo"));
    ASSERT_TRUE(svc.started());
    ASSERT_NE(0, svc.port());
    std::vector<tcp_client> clients;
    for (int i = 0; i < 5; ++i) clients.emplace_back(svc.port());
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string msg = "client " + std::to_string(i) + " round " + std::to_string(round);
            ASSERT_TRUE(clients[i].send_all(msg));
            EXPECT_EQ(msg, clients[i].recv_exact(msg.size()));
        }
    }
    // A message larger than the session buffers arrives whole, in several receives.
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    std::thread sender([&] { clients[0].send_all(big); });
    EXPECT_EQ(big, clients[0].recv_exact(big.size()));
    sender.join();
}

TEST(OvkNetsrv, HalfCloseIsPassedOnAfterTheData) {
    service_options o;
    o.nsid = nettest::unique_nsid("halfclose");
    o.modules = {{"0x01-0x01-s", &nettest::half_close_module::create}};
    service svc(o);
    ASSERT_TRUE(svc.started());
    tcp_client c(svc.port());
    ASSERT_TRUE(c.send_all("last words"));
    c.shutdown_send();
    EXPECT_EQ("last words", c.recv_exact(10));
    EXPECT_EQ(nettest::end_kind::fin, nettest::wait_end(c.fd()));
}

TEST(OvkNetsrv, CreateAndDestroyByName) {
    nettest::init_process();
    EXPECT_EQ(-1, ovknetsrv::create("nsid.test.absent", session_callback()));
    ovknetsrv::destroy("nsid.test.absent");  // nothing, silently
    service_options o = echo_options("lifecycle");
    ASSERT_EQ(0, nettest::register_service(o));
    ovknetsrv::destroy(o.nsid);  // registered, never started
    // add keeps the first record of a name.
    _st_netsrv_conf other;
    other.nsid = o.nsid;
    other.worker_count = 99;
    ovknetsrv::add(other);
    ASSERT_EQ(0, ovknetsrv::create(o.nsid, session_callback()));
    EXPECT_TRUE(ovknetsrv::running(o.nsid));
    EXPECT_EQ(-1, ovknetsrv::create(o.nsid, session_callback()));  // running already
    EXPECT_TRUE(ovknetsrv::running(o.nsid));
    {
        tcp_client c(ovknetsrv::listen_ports(o.nsid).at(0));
        ASSERT_TRUE(c.send_all("one"));
        EXPECT_EQ("one", c.recv_exact(3));
    }
    ovknetsrv::destroy(o.nsid);
    EXPECT_FALSE(ovknetsrv::running(o.nsid));
    EXPECT_TRUE(ovknetsrv::listen_ports(o.nsid).empty());
    // Started again from the same factories, with new components.
    ASSERT_EQ(0, ovknetsrv::create(o.nsid, session_callback()));
    {
        tcp_client c(ovknetsrv::listen_ports(o.nsid).at(0));
        ASSERT_TRUE(c.send_all("two"));
        EXPECT_EQ("two", c.recv_exact(3));
    }
    ovknetsrv::destroy(o.nsid);
}

TEST(OvkNetsrv, RegisterModuleNeedsAKnownRouteId) {
    nettest::init_process();
    service_options o = echo_options("bsid");
    ASSERT_EQ(0, nettest::register_service(o));
    _st_module_reg reg;
    reg.module.bsid = "0x07-0x07-s";
    reg.create = &nettest::echo_module::create;
    EXPECT_EQ(-1, ovknetsrv::register_module(o.nsid, reg));
    EXPECT_EQ(-1, ovknetsrv::register_ntp(o.nsid, nullptr));
    EXPECT_EQ(-1, ovknetsrv::register_btp(o.nsid, nullptr));
}

TEST(OvkNetsrv, RequestOnAServiceThatIsNotRunningIsRefusedAtOnce) {
    nettest::init_process();
    EXPECT_EQ(nullptr, ovknetsrv::create_async_request("127.0.0.1", 1, "nsid.test.absent", "0x01-0x01-c", 0,
                                                       "", nullptr, false, false, nullptr, nullptr));
    service_options o = echo_options("stopped");
    ASSERT_EQ(0, nettest::register_service(o));
    EXPECT_EQ(nullptr, ovknetsrv::create_async_request("127.0.0.1", 1, o.nsid, "0x01-0x01-s", 0, "", nullptr,
                                                       false, false, nullptr, nullptr));
    EXPECT_EQ(-1, ovknetsrv::create_sync_request("127.0.0.1", o.nsid, "0x01-0x01-s", "", nullptr));
    ASSERT_EQ(0, ovknetsrv::create(o.nsid, session_callback()));
    ovknetsrv::destroy(o.nsid);
    EXPECT_EQ(nullptr, ovknetsrv::create_async_request("127.0.0.1", 1, o.nsid, "0x01-0x01-s", 0, "", nullptr,
                                                       false, false, nullptr, nullptr));
}

TEST(OvkNetsrv, FailedStartUndoesWhatItStarted) {
    nettest::init_process();
    nettest::raw_listener taken;
    service_options o = echo_options("busyport");
    o.listen = false;
    ASSERT_EQ(0, nettest::register_service(o));
    ovknetsrv::set_ipaddr(o.nsid, "127.0.0.1");
    ovknetsrv::set_port(o.nsid, taken.port());
    const int threads_before = nettest::thread_count();
    EXPECT_EQ(-1, ovknetsrv::create(o.nsid, session_callback()));
    EXPECT_FALSE(ovknetsrv::running(o.nsid));
    EXPECT_EQ(threads_before, nettest::thread_count());
    // The port the failed start tried is still only the other listener's; a free port works.
    ovknetsrv::set_port(o.nsid, 0);
    ASSERT_EQ(0, ovknetsrv::create(o.nsid, session_callback()));
    tcp_client c(ovknetsrv::listen_ports(o.nsid).at(0));
    ASSERT_TRUE(c.send_all("ok"));
    EXPECT_EQ("ok", c.recv_exact(2));
    ovknetsrv::destroy(o.nsid);
    EXPECT_EQ(threads_before, nettest::thread_count());
}

TEST(OvkNetsrv, ListenListsChangeAtTheNextStart) {
    service svc(echo_options("lists"));
    ASSERT_TRUE(svc.started());
    const std::uint16_t first = svc.port();
    ovknetsrv::clear_ipaddrs(svc.nsid());
    EXPECT_EQ(first, svc.port());  // the running service keeps its listener
    svc.destroy();
    ASSERT_EQ(0, svc.create());
    EXPECT_EQ(0, svc.port());  // no address: no listener
    EXPECT_TRUE(ovknetsrv::running(svc.nsid()));
}

TEST(OvkNetsrv, AServiceWithoutServerSideModuleDoesNotListen) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "HTTP transport" : "TCP transport");
        service_options o;
        o.nsid = nettest::unique_nsid("clientonly");
        o.modules = {{"0x01-0x01-c", &nettest::echo_module::create}};
        o.http = http;
        service svc(o);
        ASSERT_TRUE(svc.started());
        EXPECT_EQ(0, svc.port());
    }
}

TEST(OvkNetsrv, DestroyWithLiveConnectionsClosesThemGracefully) {
    const int threads_before = nettest::thread_count();
    service svc(echo_options("live"));
    ASSERT_TRUE(svc.started());
    std::vector<tcp_client> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(svc.port());
        ASSERT_TRUE(clients.back().send_all("hi"));
        ASSERT_EQ("hi", clients.back().recv_exact(2));
    }
    svc.destroy();
    for (auto& c : clients) EXPECT_EQ(nettest::end_kind::fin, nettest::wait_end(c.fd()));
    EXPECT_EQ(threads_before, nettest::thread_count());
}

TEST(OvkNetsrv, DestroyAllTearsEveryServiceDownOnce) {
    // A second container object shares the registry; destroying it empties the registry for everyone.
    nettest::init_process();
    service_options o = echo_options("all");
    ASSERT_EQ(0, nettest::register_service(o));
    ASSERT_EQ(0, ovknetsrv::create(o.nsid, session_callback()));
    tcp_client c(ovknetsrv::listen_ports(o.nsid).at(0));
    ASSERT_TRUE(c.send_all("x"));
    ASSERT_EQ("x", c.recv_exact(1));
    { ovknetsrv container; }
    EXPECT_FALSE(ovknetsrv::running(o.nsid));
    EXPECT_TRUE(c.wait_closed());
    ovknetsrv::destroy_all();
    EXPECT_EQ(-1, ovknetsrv::create(o.nsid, session_callback()));  // the entry is gone
}

}  // namespace
