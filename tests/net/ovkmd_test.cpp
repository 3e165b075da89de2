// The dispatcher through real sessions, with modules on the workers and with modules that never block
// (run on their sockets' I/O threads), also with both services on one shared I/O pool: parent and child
// closing together from either side, teardown of one of two linked services in either order, a close
// that outlasts the empty-circle limit, a failing module, the connected callback's exclusivity with its
// parent, which thread runs a module's events and on which I/O context a child opens, waits that end in
// a wake, and the rules of cutting a parent-child link.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "ovkmdgeneral/ovkmdgeneral.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovksocktcp/ovksock.h"
#include "test_modules.h"

namespace {

using namespace ovkcppnet;
using nettest::end_kind;
using nettest::service;
using nettest::service_options;
using nettest::tcp_client;

// Where parent modules open their children; set by each test before its clients connect.
struct pair_setup {
    std::mutex lock;
    std::string child_nsid;
    std::uint16_t child_port = 0;
    std::uint32_t busy_ms = 0;
    std::atomic<ovksession*> last_parent{nullptr};
    std::atomic<int> callbacks{0};
    std::atomic<int> callback_errors{0};
    std::atomic<int> callback_while_parent_busy{0};
    // The parent whose event is running, so that a callback counts only while its own parent is busy.
    std::atomic<ovksession*> parent_in_process{nullptr};
    // Parent events run on the I/O thread of the parent's socket / elsewhere; parent events or connected
    // callbacks entered while the same thread was already inside one.
    std::atomic<int> events_on_io{0};
    std::atomic<int> events_off_io{0};
    std::atomic<int> nested{0};
    // Children whose socket opened on their parent's I/O context / on another one.
    std::atomic<int> same_context{0};
    std::atomic<int> other_context{0};
};
pair_setup g_pair;

// Parent events and connected callbacks the calling thread is inside.
thread_local int t_depth = 0;
struct depth_guard {
    depth_guard() {
        if (t_depth++ > 0) g_pair.nested.fetch_add(1);
    }
    ~depth_guard() { --t_depth; }
};

// The same module declared never blocking: the dispatcher runs its events on its socket's I/O thread.
template <class M>
class on_io : public M {
  public:
    using M::M;
    bool never_blocks() const override { return true; }
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new on_io(b, id, t2, n, t4);
    }
};

// Server side: opens a child through the child service (closing together with it), then echoes.
class parent_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        const depth_guard depth;
        const bool io =
            s->sock() != nullptr && s->sock()->io_context().get_executor().running_in_this_thread();
        (io ? g_pair.events_on_io : g_pair.events_off_io).fetch_add(1);
        g_pair.parent_in_process.store(s);
        const int rc = _process(s);
        ovksession* self = s;
        g_pair.parent_in_process.compare_exchange_strong(self, nullptr);
        return rc;
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new parent_module(b, id, t2, n, t4);
    }

  private:
    int _process(ovksession* s) {
        switch (s->na) {
            case naNetworkActionWithAccept: {
                std::string nsid;
                std::uint16_t port = 0;
                std::uint32_t busy_ms = 0;
                {
                    std::lock_guard<std::mutex> lock(g_pair.lock);
                    nsid = g_pair.child_nsid;
                    port = g_pair.child_port;
                    busy_ms = g_pair.busy_ms;
                }
                g_pair.last_parent.store(s);
                ovksession* child = ovknetsrv::create_async_request(
                    "127.0.0.1", port, nsid, "0x05-0x02-c", 0, "", s, true, false,
                    [](ovksession* parent, ovksession* c) {
                        const depth_guard depth;
                        g_pair.callbacks.fetch_add(1);
                        if (g_pair.parent_in_process.load() == parent)
                            g_pair.callback_while_parent_busy.fetch_add(1);
                        if (c->sock() != nullptr && parent->sock() != nullptr) {
                            const bool same = &c->sock()->io_context() == &parent->sock()->io_context();
                            (same ? g_pair.same_context : g_pair.other_context).fetch_add(1);
                        }
                        if (c->errcode.load() != 0) {
                            g_pair.callback_errors.fetch_add(1);
                            parent->fail();
                        }
                    },
                    nullptr);
                if (child == nullptr) return -1;
                // Holding the parent for a while: the child's connected callback must wait for it.
                if (busy_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
                return btp()->async_recv_some(s, 1);
            }
            case naNetworkActionWithSend:
                return btp()->async_recv_some(s, 1);
            case naNetworkActionWithReceive:
                s->swap_recv_with_send_of(s);
                return btp()->async_send_body(s);
            default:
                return 0;
        }
    }
};

// Throws from process: the worker must survive and close the session.
class throwing_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        if (s->na == naNetworkActionWithAccept) return btp()->async_recv_some(s, 1);
        throw std::runtime_error("module failure");
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new throwing_module(b, id, t2, n, t4);
    }
};

// Where a pair's events run: modules on the workers, modules that never block on their sockets' I/O
// threads, and the same with both services on one shared I/O pool (children open on their parent's
// I/O context).
enum class dispatch { workers, io_threads, shared_pool };

std::string dispatch_text(dispatch d) {
    switch (d) {
        case dispatch::workers:
            return "workers";
        case dispatch::io_threads:
            return "io_threads";
        case dispatch::shared_pool:
            return "shared_pool";
    }
    return {};
}
void PrintTo(dispatch d, std::ostream* os) {
    *os << dispatch_text(d);
}

class pair_test : public ::testing::TestWithParam<dispatch> {
  protected:
    void SetUp() override {
        const bool io = GetParam() != dispatch::workers;
        const std::string pool = GetParam() == dispatch::shared_pool ? nettest::unique_nsid("pool") : "";
        service_options back;
        back.nsid = nettest::unique_nsid("back");
        back.iocp_share = pool;
        back.listen = false;
        back.modules = {
            {"0x05-0x02-c", io ? &on_io<nettest::echo_module>::create : &nettest::echo_module::create}};
        m_back = std::make_unique<service>(back);
        service_options front;
        front.nsid = nettest::unique_nsid("front");
        front.modules = {{"0x05-0x01-s", io ? &on_io<parent_module>::create : &parent_module::create}};
        front.iocp_share = pool;
        front.send_timeout = front_send_timeout();
        m_front = std::make_unique<service>(front);
        ASSERT_TRUE(m_back->started());
        ASSERT_TRUE(m_front->started());
        std::lock_guard<std::mutex> lock(g_pair.lock);
        g_pair.child_nsid = m_back->nsid();
        g_pair.child_port = m_peer.port();
        g_pair.busy_ms = 0;
        g_pair.callback_while_parent_busy.store(0);
        g_pair.parent_in_process.store(nullptr);
        g_pair.events_on_io.store(0);
        g_pair.events_off_io.store(0);
        g_pair.nested.store(0);
        g_pair.same_context.store(0);
        g_pair.other_context.store(0);
    }

    void TearDown() override { EXPECT_EQ(0, g_pair.nested.load()) << "an event ran inside another one"; }

    virtual std::uint32_t front_send_timeout() const { return 30; }

    // A client of the front service whose child the peer has accepted; -1 on failure.
    int open_pair(tcp_client& client) {
        client = tcp_client(m_front->port());
        if (!client.connected()) return -1;
        return m_peer.accept_one();
    }

    bool counts_back_to_idle() {
        return nettest::wait_until([&] {
            return ovknetsrv::connections(m_front->nsid(), nrNetworkRoleWithServer) == 1 &&
                   ovknetsrv::connections(m_back->nsid(), nrNetworkRoleWithClient) == 0;
        });
    }

    nettest::raw_listener m_peer;
    std::unique_ptr<service> m_back;
    std::unique_ptr<service> m_front;
};

TEST_P(pair_test, ClientClosingClosesTheChild) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client.send_all("ping"));
    ASSERT_EQ("ping", client.recv_exact(4));
    client.close();
    EXPECT_EQ(end_kind::fin, nettest::wait_end(fd));
    ::close(fd);
    EXPECT_TRUE(counts_back_to_idle());
}

TEST_P(pair_test, ModuleEventsRunOnTheThreadTheModuleAllows) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.send_all("ping"));
        ASSERT_EQ("ping", client.recv_exact(4));
    }
    // The accept, five receives and five sends; the last send's event may follow the echo.
    EXPECT_TRUE(
        nettest::wait_until([] { return g_pair.events_on_io.load() + g_pair.events_off_io.load() >= 11; }));
    if (GetParam() != dispatch::workers) {
        // Only the accept event, which made the module, ran on a worker.
        EXPECT_EQ(1, g_pair.events_off_io.load());
    } else {
        EXPECT_EQ(0, g_pair.events_on_io.load());
    }
    ::close(fd);
}

TEST_P(pair_test, ChildrenOpenOnTheirParentsIoContextOnlyOnASharedPool) {
    const int before = g_pair.callbacks.load();
    std::vector<tcp_client> clients(4);
    std::vector<int> peers;
    for (auto& c : clients) {
        peers.push_back(open_pair(c));
        ASSERT_GE(peers.back(), 0);
    }
    ASSERT_TRUE(nettest::wait_until([&] { return g_pair.callbacks.load() >= before + 4; }));
    // The front's two contexts take the four parents in turn: on a pool of its own, no child would share
    // a context with its parent however the back service's turn falls.
    if (GetParam() == dispatch::shared_pool) {
        EXPECT_EQ(4, g_pair.same_context.load());
    } else {
        EXPECT_EQ(0, g_pair.same_context.load());
    }
    for (auto& c : clients) {
        ASSERT_TRUE(c.send_all("ping"));
        EXPECT_EQ("ping", c.recv_exact(4));
    }
    for (int fd : peers) ::close(fd);
}

TEST_P(pair_test, PeerClosingClosesTheParent) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::wait_until([] { return g_pair.callbacks.load() > 0; }));
    ::close(fd);
    EXPECT_EQ(end_kind::fin, nettest::wait_end(client.fd()));
    EXPECT_TRUE(counts_back_to_idle());
}

TEST_P(pair_test, FailedChildConnectClosesTheParent) {
    {
        std::lock_guard<std::mutex> lock(g_pair.lock);
        nettest::raw_listener gone;
        g_pair.child_port = gone.port();
    }
    const int errors_before = g_pair.callback_errors.load();
    tcp_client client(m_front->port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(errors_before + 1, g_pair.callback_errors.load());
    EXPECT_TRUE(counts_back_to_idle());
}

TEST_P(pair_test, ConnectedCallbackWaitsForTheParentsEvent) {
    {
        std::lock_guard<std::mutex> lock(g_pair.lock);
        g_pair.busy_ms = 300;
    }
    const int before = g_pair.callbacks.load();
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::wait_until([&] { return g_pair.callbacks.load() > before; }));
    EXPECT_EQ(0, g_pair.callback_while_parent_busy.load());
    ::close(fd);
}

TEST_P(pair_test, DestroyingTheChildServiceClosesTheParents) {
    std::vector<tcp_client> clients(3);
    std::vector<int> peers;
    for (auto& c : clients) {
        peers.push_back(open_pair(c));
        ASSERT_GE(peers.back(), 0);
    }
    ASSERT_TRUE(nettest::wait_until([&] { return g_pair.callbacks.load() >= 3; }));
    m_back->destroy();
    for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
    for (int fd : peers) {
        EXPECT_NE(end_kind::none, nettest::wait_end(fd));
        ::close(fd);
    }
    EXPECT_TRUE(nettest::wait_until(
        [&] { return ovknetsrv::connections(m_front->nsid(), nrNetworkRoleWithServer) == 1; }));
    // The front service still serves once its child service runs again.
    ASSERT_EQ(0, m_back->create());
    tcp_client again;
    const int fd = open_pair(again);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(again.send_all("back"));
    EXPECT_EQ("back", again.recv_exact(4));
    ::close(fd);
}

TEST_P(pair_test, DestroyingTheParentServiceClosesTheChildren) {
    std::vector<tcp_client> clients(3);
    std::vector<int> peers;
    for (auto& c : clients) {
        peers.push_back(open_pair(c));
        ASSERT_GE(peers.back(), 0);
    }
    m_front->destroy();
    for (int fd : peers) {
        EXPECT_EQ(end_kind::fin, nettest::wait_end(fd));
        ::close(fd);
    }
    for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(nettest::wait_until(
        [&] { return ovknetsrv::connections(m_back->nsid(), nrNetworkRoleWithClient) == 0; }));
}

TEST_P(pair_test, CloseThatOutlastsTheEmptyCircleLimitStillEnds) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::wait_until([] { return g_pair.callbacks.load() > 0; }));
    ovksession* parent = g_pair.last_parent.load();
    ASSERT_NE(nullptr, parent);
    // A relay holds the parent's interaction flag: the parent cannot tell its child to close meanwhile.
    bool expected = false;
    ASSERT_TRUE(parent->is_interacting.compare_exchange_strong(expected, true));
    client.close();
    // Well past 50 pauses of 1 ms: the limit is reported and the parent keeps trying.
    EXPECT_EQ(end_kind::none, nettest::wait_end(fd, std::chrono::milliseconds(400)));
    parent->is_interacting.store(false);
    EXPECT_EQ(end_kind::fin, nettest::wait_end(fd));
    ::close(fd);
    EXPECT_TRUE(counts_back_to_idle());
}

// The front service gives a stalled send three seconds.
class slow_reader_pair_test : public pair_test {
  protected:
    std::uint32_t front_send_timeout() const override { return 3; }

    // Fills the client's way in until the parent's echo has a send that cannot complete; from then on the
    // parent reads nothing either, so the client cannot send any more.
    bool stall(tcp_client& client, std::size_t& sent) {
        const std::string chunk(65536, 'z');
        int refused_in_a_row = 0;
        return nettest::wait_until(
            [&] {
                const ssize_t n =
                    ::send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    ++refused_in_a_row;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                } else {
                    sent += static_cast<std::size_t>(n);
                    refused_in_a_row = 0;
                }
                return refused_in_a_row >= 6;
            },
            std::chrono::seconds(20));
    }
};

TEST_P(slow_reader_pair_test, CloseDeliversEverythingToAReaderThatComesBackLate) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::wait_until([] { return g_pair.callbacks.load() > 0; }));
    ovksession* parent = g_pair.last_parent.load();
    ASSERT_NE(nullptr, parent);
    std::size_t sent = 0;
    ASSERT_TRUE(stall(client, sent));
    // The far end leaves while the parent's echo is stuck; the close waits for that send.
    const std::uint32_t steps = parent->step.load();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The wait ends on the send's completion: the parent is not looked at again and again meanwhile.
    EXPECT_LT(parent->step.load() - steps, 10u);
    pollfd p{client.fd(), 0, 0};
    EXPECT_FALSE(::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0);
    // What the parent had taken in comes back whole, then the connection ends with FIN.
    client.shutdown_send();
    const std::string echoed = client.recv_exact(2 * sent, std::chrono::seconds(20));
    EXPECT_GT(echoed.size(), 0u);
    EXPECT_EQ(echoed.find_first_not_of('z'), std::string::npos);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(counts_back_to_idle());
}

TEST_P(slow_reader_pair_test, OnlyTheSendTimeOutEndsAReaderThatNeverComesBack) {
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::wait_until([] { return g_pair.callbacks.load() > 0; }));
    std::size_t sent = 0;
    ASSERT_TRUE(stall(client, sent));
    ::close(fd);
    EXPECT_TRUE(nettest::wait_until([&] {
        pollfd p{client.fd(), 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
    }));
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(ECONNRESET, err);
    EXPECT_TRUE(counts_back_to_idle());
}

const auto dispatch_name = [](const ::testing::TestParamInfo<dispatch>& info) {
    return dispatch_text(info.param);
};
const auto dispatches = ::testing::Values(dispatch::workers, dispatch::io_threads, dispatch::shared_pool);
INSTANTIATE_TEST_SUITE_P(dispatch, pair_test, dispatches, dispatch_name);
INSTANTIATE_TEST_SUITE_P(dispatch, slow_reader_pair_test, dispatches, dispatch_name);

TEST(OvkMd, AModuleThatThrowsOnlyClosesItsSession) {
    // On a worker, and on an I/O thread, which must survive it as well.
    for (module_factory create : {&throwing_module::create, &on_io<throwing_module>::create}) {
        service_options o;
        o.nsid = nettest::unique_nsid("throw");
        o.modules = {{"0x06-0x01-s", create}};
        service svc(o);
        ASSERT_TRUE(svc.started());
        for (int i = 0; i < 3; ++i) {
            tcp_client c(svc.port());
            ASSERT_TRUE(c.send_all("boom"));
            EXPECT_TRUE(c.wait_closed());
        }
        EXPECT_TRUE(nettest::wait_until(
            [&] { return ovknetsrv::connections(svc.nsid(), nrNetworkRoleWithServer) == 1; }));
    }
}

// The first session of a wake service is the target: it wakes its waiters at each byte it receives. Every
// later session waits for the target's wake, records the events its module gets, and once woken answers
// its client with "w" and ends after that send.
struct wake_setup {
    std::mutex lock;
    ovksession* target = nullptr;
    std::vector<int> waiter_events;
};
wake_setup g_wake;

class wake_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        std::unique_lock<std::mutex> lock(g_wake.lock);
        if (g_wake.target == nullptr) g_wake.target = s;
        if (g_wake.target == s) {
            lock.unlock();
            if (s->na == naNetworkActionWithReceive) ovkmd::wake_waiters(s);
            return btp()->async_recv_some(s, 1);
        }
        g_wake.waiter_events.push_back(s->na);
        if (s->na == naNetworkActionWithAccept) {
            ovkmd::wait_for_wake(g_wake.target, s);
            return 0;
        }
        if (s->na != naNetworkActionWithWake) return 0;
        if (btp()->packaging_body(s, reinterpret_cast<const unsigned char*>("w"), 1, 1) != 0) return -1;
        return btp()->async_send_body(s);
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new wake_module(b, id, t2, n, t4);
    }
};

// A wake reaches the waiting module as a wake of its own, never as a receive: when the target says so, and
// when the target closes.
TEST(OvkMd, AWaitEndsInAWakeEvent) {
    enum class trigger { wake_waiters, close };
    const std::pair<const char*, trigger> cases[] = {{"the target wakes its waiters", trigger::wake_waiters},
                                                     {"the target closes", trigger::close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        {
            std::lock_guard<std::mutex> lock(g_wake.lock);
            g_wake.target = nullptr;
            g_wake.waiter_events.clear();
        }
        service_options o;
        o.nsid = nettest::unique_nsid("wake");
        o.modules = {{"0x07-0x01-s", &wake_module::create}};
        service svc(o);
        ASSERT_TRUE(svc.started());
        tcp_client target(svc.port());
        ASSERT_TRUE(nettest::wait_until([] {
            std::lock_guard<std::mutex> lock(g_wake.lock);
            return g_wake.target != nullptr;
        }));
        tcp_client waiter(svc.port());
        ASSERT_TRUE(nettest::wait_until([] {
            std::lock_guard<std::mutex> lock(g_wake.lock);
            return !g_wake.waiter_events.empty();
        }));
        // Nothing but the wake ends the wait.
        EXPECT_FALSE(waiter.readable_within(std::chrono::milliseconds(100)));
        if (c.second == trigger::wake_waiters) {
            ASSERT_TRUE(target.send_all("x"));
        } else {
            target.close();
        }
        EXPECT_EQ("w", waiter.recv_exact(1));
        EXPECT_TRUE(waiter.wait_closed());
        {
            std::lock_guard<std::mutex> lock(g_wake.lock);
            const std::vector<int> events{naNetworkActionWithAccept, naNetworkActionWithWake,
                                          naNetworkActionWithSend};
            EXPECT_EQ(events, g_wake.waiter_events);
        }
        target.close();
        EXPECT_TRUE(nettest::wait_until(
            [&] { return ovknetsrv::connections(svc.nsid(), nrNetworkRoleWithServer) == 1; }));
    }
}

// Only a child opened to close with its parent counts on the parent, and only then does the one of the two
// that must close get a close, counted once. No worker runs here: the posted close stays queued.
TEST(OvkMd, UnlinkingAChildClosesOnlyAPairThatClosesTogether) {
    enum class closer { none, parent, child };
    struct Case {
        const char* name;
        bool pclosec;
        closer who;
        bool posted;
    } cases[] = {
        {"closes with its parent; the parent is closing", true, closer::child, true},
        {"closes with its parent; the child is closing", true, closer::parent, true},
        {"closes with its parent; nobody is told", true, closer::none, false},
        {"opened on its own", false, closer::child, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ovkmdgeneral md;
        ovksession parent;
        ovksession sibling;
        ovksession child;
        parent.set_md(&md);
        child.set_md(&md);
        child.parent_session = &parent;
        child.pclosec = c.pclosec;
        parent.child_session() = {&sibling, &child};
        // The sibling closes with the parent as well.
        parent.child_session_count.store(c.pclosec ? 2 : 1);
        ovksession* to_close = c.who == closer::parent ? &parent : c.who == closer::child ? &child : nullptr;
        EXPECT_EQ(c.posted, ovkmd::unlink_child(&parent, &child, to_close));
        EXPECT_EQ((std::vector<ovksession*>{&sibling, nullptr}), parent.child_session());
        EXPECT_EQ(nullptr, child.parent_session);
        EXPECT_EQ(1u, parent.child_session_count.load());
        EXPECT_EQ(c.posted && c.who == closer::parent ? 1 : 0, parent.async_count.load());
        EXPECT_EQ(c.posted && c.who == closer::child ? 1 : 0, child.async_count.load());
    }
}

}  // namespace
