// The service container: registration, start and stop, start failures, requests on stopped services,
// and the echo path end to end.
#include "ovknetsrv/ovknetsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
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

// Builds options for a listening service whose one route, the server-side "0x01-0x01-s", runs the
// echo module; each call takes a new nsid from nettest::unique_nsid with the given stem.
service_options echo_options(const std::string& stem) {
    service_options o;
    o.nsid = nettest::unique_nsid(stem);
    o.modules = {{"0x01-0x01-s", &nettest::echo_module::create}};
    return o;
}

// A peer that takes connections on the synchronous request's port and never says a word. The port is fixed
// by the request, so the peer picks a loopback address of its own instead (one that no other test holds).
class silent_peer {
  public:
    // Tries up to 64 random loopback hosts until one binds and listens on 61002; if all fail, m_fd
    // stays -1 and m_address stays empty, which the tests check before going on.
    silent_peer() {
        std::mt19937 pick(std::random_device{}());
        for (int tries = 0; tries < 64 && m_fd < 0; ++tries) {
            const std::uint32_t host = 0x7F000000u | (pick() % 0x00FFFFFDu + 2u);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            // 61002 is also the port the asynchronous request below dials.
            addr.sin_port = htons(61002);
            addr.sin_addr.s_addr = htonl(host);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
                ::listen(fd, 8) == 0) {
                m_fd = fd;
                char text[INET_ADDRSTRLEN];
                // inet_ntop writes into the stack buffer, and the assignment copies it into
                // m_address before the buffer goes out of scope.
                m_address = ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
            } else {
                ::close(fd);
            }
        }
    }
    // Closes the accepted connection before the listener; either one is skipped while it is still
    // -1.
    ~silent_peer() {
        if (m_accepted >= 0) ::close(m_accepted);
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptors a second time.
    silent_peer(const silent_peer&) = delete;
    silent_peer& operator=(const silent_peer&) = delete;

    const std::string& address() const { return m_address; }
    // Whether a connection arrived within 10 seconds; it is kept open, unanswered.
    bool accepted() {
        // Waits up to 10000 ms for a pending connection; accept4 only runs once poll reports the
        // listener readable.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        m_accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_accepted >= 0;
    }

  private:
    int m_fd = -1;
    int m_accepted = -1;
    std::string m_address;
};

// A client service whose outgoing sessions receive until their peer speaks.
service_options client_options(const std::string& stem) {
    // The only route is the client-side one, and listen is off, so the service opens no listener
    // and only makes outgoing requests.
    service_options o;
    o.nsid = nettest::unique_nsid(stem);
    o.modules = {{"0x01-0x01-c", &nettest::echo_module::create}};
    o.listen = false;
    return o;
}

// Checks the record's defaults, that assignment and copying give separate containers (changes to c
// leave b empty), and that _publish_confs replaces what was published before instead of merging
// into it.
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
    // After the second call only "db.two" and "n2" remain; the first call's entries are gone.
    _publish_confs({{"db.one", {}}}, {{"n1", a}});
    _publish_confs({{"db.two", {}}}, {{"n2", b}});
    EXPECT_EQ(1u, published_dbi_confs.count("db.two"));
    EXPECT_EQ(0u, published_dbi_confs.count("db.one"));
    EXPECT_EQ(1u, published_netsrv_confs.count("n2"));
    EXPECT_EQ(1u, published_netsrv_confs.size());
}

// Five clients take turns for 20 rounds; each message must come back whole before the next one is
// sent.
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
    // The pattern i*7+3 (3, 10, 17, …) makes a lost, repeated or reordered piece show up as a
    // mismatch, which a constant fill would hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    // Sending from another thread keeps the test from blocking: the echo can only write back as
    // fast as the client reads, so sending 300000 bytes before reading could fill both directions'
    // socket buffers and stall.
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
    // Only the client's sending side closes; the module must still send the data back and then
    // pass the end of stream on as a FIN.
    c.shutdown_send();
    EXPECT_EQ("last words", c.recv_exact(10));
    EXPECT_EQ(nettest::end_kind::fin, nettest::wait_end(c.fd()));
}

TEST(OvkNetsrv, CreateAndDestroyByName) {
    nettest::init_process();
    // create on a name that was never registered fails with -1 and starts nothing.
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
        // at(0) throws if the service has no listener, which fails the test instead of dialing a
        // wrong port.
        tcp_client c(ovknetsrv::listen_ports(o.nsid).at(0));
        ASSERT_TRUE(c.send_all("one"));
        EXPECT_EQ("one", c.recv_exact(3));
    }
    ovknetsrv::destroy(o.nsid);
    EXPECT_FALSE(ovknetsrv::running(o.nsid));
    // A stopped service reports no listen ports.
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

// "0x07-0x07-s" is a route the service does not know, so registering a module on it is refused;
// null transports are refused too.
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
    // Port 1 is never dialed: each request is refused before any connect, for an unknown name, a
    // registered service that was never started, and a service that was started and then
    // destroyed.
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
    // The raw listener keeps its port for the whole test, so the service's first start cannot bind
    // to it.
    nettest::raw_listener taken;
    service_options o = echo_options("busyport");
    o.listen = false;
    ASSERT_EQ(0, nettest::register_service(o));
    ovknetsrv::set_ipaddr(o.nsid, "127.0.0.1");
    ovknetsrv::set_port(o.nsid, taken.port());
    const int threads_before = nettest::thread_count();
    EXPECT_EQ(-1, ovknetsrv::create(o.nsid, session_callback()));
    EXPECT_FALSE(ovknetsrv::running(o.nsid));
    // The failed start leaves no worker threads behind.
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
    // Clearing the address list does not touch the running listener; it takes effect only at the
    // next create.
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
        // Neither the TCP nor the HTTP transport opens a listener when no route is server-side.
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
    // Each client sees an orderly end of stream (FIN), not a reset, and every thread the service
    // started is gone afterwards.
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
    // After destroy_all the registry entry no longer exists, so create fails as it does for an
    // unknown name.
    EXPECT_EQ(-1, ovknetsrv::create(o.nsid, session_callback()));  // the entry is gone
}

TEST(OvkNetsrv, SyncRequestReturnsWhenItsServiceStops) {
    silent_peer peer;
    ASSERT_FALSE(peer.address().empty());
    service svc(client_options("syncstop"));
    ASSERT_TRUE(svc.started());
    // Detached: a request that never returns must fail the test, not hang it.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> done = result->get_future();
    // The address and nsid are copied into the lambda because a detached thread may outlive peer
    // and svc.
    std::thread([result, address = peer.address(), nsid = svc.nsid()] {
        result->set_value(ovknetsrv::create_sync_request(address, nsid, "0x01-0x01-c", "", nullptr));
    }).detach();
    ASSERT_TRUE(peer.accepted());
    // The peer is silent: the request stays open until its service stops.
    EXPECT_NE(std::future_status::ready, done.wait_for(std::chrono::milliseconds(0)));
    svc.destroy();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    // A request ended by its service stopping returns -1.
    EXPECT_EQ(-1, done.get());
}

TEST(OvkNetsrv, CloseCallbackOfAnOpenRequestRunsWhenItsServiceStops) {
    silent_peer peer;
    ASSERT_FALSE(peer.address().empty());
    service svc(client_options("asyncstop"));
    ASSERT_TRUE(svc.started());
    struct outcome {
        std::atomic<int> calls{0};
        int errcode = 0;
        std::string errstr;
        ovksession* first = nullptr;
    };
    // The outcome is shared with the callback so the callback's writes have somewhere to go
    // whenever it runs.
    auto seen = std::make_shared<outcome>();
    ovksession* request = ovknetsrv::create_async_request(peer.address(), 61002, svc.nsid(), "0x01-0x01-c", 0,
                                                          "", nullptr, false, false, session_callback(),
                                                          [seen](ovksession* first, ovksession* s) {
                                                              seen->first = first;
                                                              seen->errcode = s->errcode.load();
                                                              seen->errstr = s->errstr();
                                                              seen->calls.fetch_add(1);
                                                          });
    ASSERT_NE(nullptr, request);
    ASSERT_TRUE(peer.accepted());
    EXPECT_EQ(0, seen->calls.load());
    svc.destroy();
    // destroy runs the close callback exactly once before it returns, with the request itself as
    // first, errcode -1 and the reason "the service stopped".
    ASSERT_EQ(1, seen->calls.load());
    EXPECT_EQ(request, seen->first);
    EXPECT_EQ(-1, seen->errcode);
    EXPECT_EQ("the service stopped", seen->errstr);
}

}  // namespace
