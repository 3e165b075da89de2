// The TCP transport through real loopback sockets: operation time-outs with their 10060 texts, the
// connection limit, descriptor exhaustion, module selection by route id and session reuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "ovknetsrv/ovknetsrv.h"
#include "test_modules.h"

namespace {

using namespace ovkcppnet;
using nettest::end_kind;
using nettest::service;
using nettest::service_options;
using nettest::tcp_client;

// Keeps sending full buffers until the peer stops reading.
class flood_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    // Runs on the connect event and again after every completed send, each time sizing the send
    // body to the full send capacity and starting another send, so the stream never pauses until
    // the peer's window fills and the one-second send time-out ends the session; the send case
    // below expects that size to show as 65535 bytes in the text.
    int process(ovksession* s) override {
        if (s->na != naNetworkActionWithConnect && s->na != naNetworkActionWithSend) return 0;
        if (s->set_send_body(nullptr, s->send_capacity(), s->send_capacity()) != 0) return -1;
        return btp()->async_send_body(s);
    }
    // The probe modules keep no per-session state, so there is nothing to free.
    void release(ovksession*) override {}
    // Factory with the signature the service's module table expects; the service owns the returned
    // module.
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new flood_module(b, id, t2, n, t4);
    }
};

// Waits for bytes that never come.
class wait_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    // Only the connect event starts a receive of at least one byte; the silent peer never sends,
    // so the one-second receive time-out fires with "recv '1' bytes" in its text.
    int process(ovksession* s) override {
        return s->na == naNetworkActionWithConnect ? btp()->async_recv_some(s, 1) : 0;
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new wait_module(b, id, t2, n, t4);
    }
};

// What the callbacks of one outgoing session saw.
struct outcome {
    // Filled by the connect callback; each promise is set once per session, and get() below reads
    // it with a deadline.
    std::promise<std::pair<int, std::string>> connected;
    std::promise<std::pair<int, std::string>> closed;
};

ovksession* request(const std::string& nsid, std::uint16_t port, const std::string& bsid,
                    const std::shared_ptr<outcome>& out) {
    return ovknetsrv::create_async_request(
        "127.0.0.1", port, nsid, bsid, 0, "", nullptr, false, false,
        [out](ovksession*, ovksession* s) {
            // Copies the error code and text at the moment of the event, before the session can be
            // reused.
            out->connected.set_value({s->errcode.load(), s->errstr()});
        },
        [out](ovksession*, ovksession* s) {
            out->closed.set_value({s->errcode.load(), s->errstr()});
        });
}

// A client-only service (no listener) with the two probe modules and one-second time-outs, which
// keeps the time-out tests short and gives the "with '1' seconds" in every expected text.
service_options probe_options() {
    service_options o;
    o.nsid = nettest::unique_nsid("probe");
    o.listen = false;
    o.modules = {{"0x02-0x01-c", &flood_module::create}, {"0x02-0x02-c", &wait_module::create}};
    o.connect_timeout = 1;
    o.send_timeout = 1;
    o.recv_timeout = 1;
    return o;
}

// Waits at most 20 seconds so a lost callback turns into a failed expectation instead of a hung
// test.
std::pair<int, std::string> get(std::promise<std::pair<int, std::string>>& p) {
    auto f = p.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {0, "no callback"};
    return f.get();
}

// The blackhole listener never accepts and its queue is already full, so the connect gets no
// answer and only the one-second deadline ends it; both the connect and the close event must carry
// 10060 and the same text.
TEST(OvkNtpTcpTimeout, ConnectToAListenerThatNeverAccepts) {
    service svc(probe_options());
    ASSERT_TRUE(svc.started());
    nettest::raw_listener blackhole(0);
    std::vector<int> fillers;
    ASSERT_EQ(0, nettest::fill_accept_queue(blackhole.port(), fillers));
    auto out = std::make_shared<outcome>();
    ASSERT_NE(nullptr, request(svc.nsid(), blackhole.port(), "0x02-0x02-c", out));
    // Named with its target, as a refused connect is.
    const std::string text =
        "connect 127.0.0.1:" + std::to_string(blackhole.port()) + ": connect timeout with '1' seconds";
    const auto connected = get(out->connected);
    EXPECT_EQ(10060, connected.first);
    EXPECT_EQ(text, connected.second);
    const auto closed = get(out->closed);
    EXPECT_EQ(10060, closed.first);
    EXPECT_EQ(text, closed.second);
    // Freeing the queue must not revive the session: the client count has to reach zero, showing
    // the timed-out session was released.
    for (int fd : fillers) ::close(fd);
    EXPECT_TRUE(nettest::wait_until(
        [&] { return ovknetsrv::connections(svc.nsid(), nrNetworkRoleWithClient) == 0; }));
}

// Same blackhole, but through a name: the text keeps the name as given, not the address tried, and
// one deadline covers all addresses.
TEST(OvkNtpTcpTimeout, ConnectTimeOutEndsEveryAddressOfAName) {
    // "localhost" may resolve to more than one address; the one deadline ends the whole connect.
    service svc(probe_options());
    ASSERT_TRUE(svc.started());
    nettest::raw_listener blackhole(0);
    std::vector<int> fillers;
    ASSERT_EQ(0, nettest::fill_accept_queue(blackhole.port(), fillers));
    auto out = std::make_shared<outcome>();
    ASSERT_NE(nullptr,
              ovknetsrv::create_async_request(
                  "localhost", blackhole.port(), svc.nsid(), "0x02-0x02-c", 0, "", nullptr, false, false,
                  [out](ovksession*, ovksession* s) {
                      out->connected.set_value({s->errcode.load(), s->errstr()});
                  },
                  nullptr));
    const auto connected = get(out->connected);
    EXPECT_EQ(10060, connected.first);
    EXPECT_EQ("connect localhost:" + std::to_string(blackhole.port()) + ": connect timeout with '1' seconds",
              connected.second);
    for (int fd : fillers) ::close(fd);
}

// Each case gets its own peer that accepts but never reads or writes, so the send fills up and the
// receive stays empty.
TEST(OvkNtpTcpTimeout, SendToAPeerThatNeverReadsAndReceiveFromASilentPeer) {
    struct Case {
        const char* bsid;  // the probe module that sends without end, or receives
        const char* text;
    } cases[] = {{"0x02-0x01-c", "send '65535' bytes timeout with '1' seconds"},
                 {"0x02-0x02-c", "recv '1' bytes timeout with '1' seconds"}};
    service svc(probe_options());
    ASSERT_TRUE(svc.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bsid);
        nettest::raw_listener peer;
        auto out = std::make_shared<outcome>();
        ASSERT_NE(nullptr, request(svc.nsid(), peer.port(), c.bsid, out));
        // Accepting makes the connect succeed (code 0) before the send or receive deadline starts
        // to count.
        const int fd = peer.accept_one();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, get(out->connected).first);
        const auto closed = get(out->closed);
        EXPECT_EQ(10060, closed.first);
        EXPECT_EQ(c.text, closed.second);
        // A time-out ends the connection abortively.
        EXPECT_EQ(end_kind::reset, nettest::wait_end(fd));
        ::close(fd);
    }
}

// Resolution failure must surface in the connect event with a nonzero code; only the -1 path is
// required to name the host, since a time-out (10060) may win the race.
TEST(OvkNtpTcpConnect, ANameThatDoesNotResolveEndsInTheConnectEvent) {
    service svc(probe_options());
    ASSERT_TRUE(svc.started());
    auto out = std::make_shared<outcome>();
    ASSERT_NE(nullptr,
              ovknetsrv::create_async_request(
                  "no-such-host.invalid", 80, svc.nsid(), "0x02-0x02-c", 0, "", nullptr, false, false,
                  [out](ovksession*, ovksession* s) {
                      out->connected.set_value({s->errcode.load(), s->errstr()});
                  },
                  nullptr));
    // Without a reachable name server the time-out may come first; either way the event reports it.
    const auto connected = get(out->connected);
    EXPECT_NE(0, connected.first);
    if (connected.first == -1) {
        EXPECT_NE(std::string::npos, connected.second.find("no-such-host.invalid")) << connected.second;
    }
}

// The listener is destroyed at the end of the inner block, so its port is closed and the connect
// is refused, which shows as -1 on both events.
TEST(OvkNtpTcpConnect, ARefusedConnectFailsTheSession) {
    service svc(probe_options());
    ASSERT_TRUE(svc.started());
    std::uint16_t closed_port = 0;
    {
        nettest::raw_listener gone;
        closed_port = gone.port();
    }
    auto out = std::make_shared<outcome>();
    ASSERT_NE(nullptr, request(svc.nsid(), closed_port, "0x02-0x02-c", out));
    EXPECT_EQ(-1, get(out->connected).first);
    EXPECT_EQ(-1, get(out->closed).first);
}

// With a limit of 2 three clients are still echoed, since one more session sits in the pending
// accept beyond the limit.
TEST(OvkNtpTcpAccept, ConnectionLimitHoldsFurtherClientsUntilOneCloses) {
    service_options o;
    o.nsid = nettest::unique_nsid("limit");
    o.modules = {{"0x01-0x01-s", &nettest::echo_module::create}};
    o.max_connections = 2;
    service svc(o);
    ASSERT_TRUE(svc.started());
    std::vector<tcp_client> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(svc.port());
        ASSERT_TRUE(clients.back().send_all("c" + std::to_string(i)));
        ASSERT_EQ("c" + std::to_string(i), clients.back().recv_exact(2)) << i;
    }
    // The fourth is taken by the system's backlog but not accepted: no echo.
    tcp_client fourth(svc.port());
    ASSERT_TRUE(fourth.connected());
    ASSERT_TRUE(fourth.send_all("c3"));
    EXPECT_FALSE(fourth.readable_within(std::chrono::milliseconds(500)));
    // Closing one served client frees a slot; the fourth, held in the backlog, is then accepted
    // and echoed.
    clients[0].close();
    EXPECT_EQ("c3", fourth.recv_exact(2, std::chrono::seconds(15)));
}

// Each client is closed and the server count is awaited back at 1 (the session waiting in accept)
// before the next connects, so clients never overlap.
TEST(OvkNtpTcpAccept, SessionsAreReused) {
    service_options o;
    o.nsid = nettest::unique_nsid("reuse");
    o.modules = {{"0x01-0x01-s", &nettest::echo_module::create}};
    service svc(o);
    ASSERT_TRUE(svc.started());
    const std::size_t seen_before = nettest::echo_module::accepted_indexes().size();
    for (int i = 0; i < 20; ++i) {
        tcp_client c(svc.port());
        ASSERT_TRUE(c.send_all("r"));
        ASSERT_EQ("r", c.recv_exact(1));
        c.close();
        ASSERT_TRUE(nettest::wait_until(
            [&] { return ovknetsrv::connections(svc.nsid(), nrNetworkRoleWithServer) == 1; }));
    }
    const auto all = nettest::echo_module::accepted_indexes();
    // Only indexes recorded during this test count; echo_module keeps those of earlier tests too.
    const std::set<std::uint32_t> used(all.begin() + static_cast<long>(seen_before), all.end());
    // One session waits in the accept while one serves: two suffice for sequential clients.
    EXPECT_LE(used.size(), 2u);
}

// The client's socket lives in this process, so filling the process's descriptor table leaves the
// server's accept with none; the checks come after the limit and descriptors are restored, so a
// failing assertion cannot leave the process without descriptors.
TEST(OvkNtpTcpAccept, DescriptorExhaustionPausesAcceptingInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes need descriptors of their own (their memory checks open pipes).
    GTEST_SKIP() << "descriptor exhaustion is not testable under a sanitizer";
#endif
    service_options o;
    o.nsid = nettest::unique_nsid("emfile");
    o.modules = {{"0x01-0x01-s", &nettest::echo_module::create}};
    service svc(o);
    ASSERT_TRUE(svc.started());
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    // Use up every descriptor but one, which the client takes: the server's accept then has none.
    std::vector<int> fillers;
    rlimit low = saved;
    // Caps the soft limit at 4096 so the fill loop stays short: a soft limit of 1024 stays 1024,
    // one of 65536 becomes 4096.
    low.rlim_cur = 4096 < saved.rlim_cur ? 4096 : saved.rlim_cur;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    tcp_client c(svc.port());
    const bool connected = c.connected();
    // Any answer within 300 ms would mean the accept went through while no descriptor was free.
    bool served_early = false;
    if (connected) {
        c.send_all("e");
        served_early = c.readable_within(std::chrono::milliseconds(300));
    }
    // Give descriptors back: the paused accept takes the waiting client.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(served_early);
    // Once descriptors are back the paused accept must take the waiting client and echo within 10
    // seconds.
    EXPECT_EQ("e", c.recv_exact(1, std::chrono::seconds(10)));
}

// tag_module writes its session's route id to the peer; each id is 11 characters, e.g.
// "0x01-0x02-s".
TEST(OvkNtpTcpRoute, ModulesAreChosenByRouteId) {
    service_options o;
    o.nsid = nettest::unique_nsid("route");
    o.modules = {{"0x01-0x01-c", &nettest::tag_module::create},
                 {"0x01-0x02-s", &nettest::tag_module::create},
                 {"0x01-0x03-s", &nettest::tag_module::create}};
    service svc(o);
    ASSERT_TRUE(svc.started());
    // An accepted session gets the first server-side route id in key order.
    tcp_client c(svc.port());
    // Of the two server-side ids, 0x01-0x02-s sorts first, so the accepted session is tagged with
    // it.
    EXPECT_EQ("0x01-0x02-s", c.recv_exact(11));
    // An outgoing session carries the route id of its request.
    nettest::raw_listener peer;
    // The peer reads the tag of the outgoing session, which must be its own client-side id.
    ASSERT_NE(nullptr, ovknetsrv::create_async_request("127.0.0.1", peer.port(), svc.nsid(), "0x01-0x01-c", 0,
                                                       "", nullptr, false, false, nullptr, nullptr));
    int fd = peer.accept_one();
    ASSERT_GE(fd, 0);
    EXPECT_EQ("0x01-0x01-c", nettest::read_exact(fd, 11));
    ::close(fd);
    // An unknown route id on the raw framing falls back to the first server-side module.
    ASSERT_NE(nullptr, ovknetsrv::create_async_request("127.0.0.1", peer.port(), svc.nsid(), "0x09-0x09-c", 0,
                                                       "", nullptr, false, false, nullptr, nullptr));
    // The unknown id 0x09-0x09-c has no module, so the session gets the first server-side one and
    // sends "0x01-0x02-s".
    fd = peer.accept_one();
    ASSERT_GE(fd, 0);
    EXPECT_EQ("0x01-0x02-s", nettest::read_exact(fd, 11));
    ::close(fd);
}

}  // namespace
