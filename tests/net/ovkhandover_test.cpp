// The framework's hand-over calls on their own, without the proxy: the lock one side takes on the other,
// the end of each direction of a pair (also when both end at once), cutting a child loose while another
// thread may hold it, the closing test, a child's module made before its first event, the retry after a
// pause counted as an empty circle, and the thread rule every call states.
#include "ovkmd/ovkhandover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "ovkmd/ovkmodule.h"
#include "ovkmdgeneral/ovkmdgeneral.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksocktcp.h"
#include "platform/rule_assert.h"
#include "test_modules.h"

namespace {

using namespace ovkcppnet;
using nettest::service;
using nettest::service_options;
using nettest::tcp_client;

TEST(OvkHandover, TheLockOnASessionIsOneSidesAtATime) {
    ovksession a;
    ovksession b;
    ovksession target;
    ASSERT_TRUE(a.take_busy());
    ASSERT_TRUE(b.take_busy());
    EXPECT_TRUE(ovkhandover::lock(&a, &target));
    EXPECT_FALSE(ovkhandover::lock(&b, &target));
    ovkhandover::unlock(&a, &target);
    EXPECT_TRUE(ovkhandover::lock(&b, &target));
    EXPECT_FALSE(ovkhandover::lock(&a, &target));
    ovkhandover::unlock(&b, &target);
}

TEST(OvkHandover, OfTwoDirectionsEndingOnlyTheFirstStaysOpen) {
    // In turn: the first to end waits for the pair's close, the second ends at once.
    {
        ovksession a;
        ovksession b;
        ASSERT_TRUE(a.take_busy());
        ASSERT_TRUE(b.take_busy());
        ovkhandover::end_direction(&a, &b);
        EXPECT_TRUE(a.direction_ended.load());
        EXPECT_TRUE(a.held_open.load());
        EXPECT_EQ(1, a.async_count.load());
        ovkhandover::end_direction(&b, &a);
        EXPECT_TRUE(b.direction_ended.load());
        EXPECT_FALSE(b.held_open.load());
        EXPECT_EQ(0, b.async_count.load());
    }
    // At once, each side on a thread of its own: never may both wait for a close that neither starts.
    for (int round = 0; round < 200; ++round) {
        ovksession a;
        ovksession b;
        std::atomic<int> ready{0};
        const auto end = [&](ovksession* self, ovksession* other) {
            self->take_busy();
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            ovkhandover::end_direction(self, other);
        };
        std::thread ta(end, &a, &b);
        std::thread tb(end, &b, &a);
        ta.join();
        tb.join();
        ASSERT_FALSE(a.held_open.load() && b.held_open.load()) << "round " << round;
    }
}

TEST(OvkHandover, AChildHeldElsewhereIsCutLooseOnlyOnceLetGo) {
    // Never started: a posted close stays queued, so that the count shows it.
    ovkmdgeneral md;
    ovksession parent;
    ovksession child;
    ovksession sibling;
    ASSERT_TRUE(parent.take_busy());
    parent.child_session() = {&sibling, &child};
    for (ovksession* c : {&child, &sibling}) {
        c->set_md(&md);
        c->parent_session = &parent;
    }
    std::thread([&] { child.take_busy(); }).join();
    EXPECT_FALSE(ovkhandover::detach_child(&parent, 1, false));
    EXPECT_EQ(&parent, child.parent_session);
    EXPECT_EQ(0, child.async_count.load());
    child.drop_busy();
    EXPECT_TRUE(ovkhandover::detach_child(&parent, 1, false));
    EXPECT_EQ(nullptr, child.parent_session);
    EXPECT_EQ((std::vector<ovksession*>{&sibling, nullptr}), parent.child_session());
    EXPECT_FALSE(child.is_busy.load()) << "the child was not let go after the cut";
    EXPECT_EQ(1, child.async_count.load()) << "the child cut loose was not posted its close";
    // Nothing left at that index, or no such index: nothing to wait for.
    EXPECT_TRUE(ovkhandover::detach_child(&parent, 1, false));
    EXPECT_TRUE(ovkhandover::detach_child(&parent, 7, false));
    // A child the caller holds already (its connected callback) stays held, and its own event ends it.
    ASSERT_TRUE(sibling.take_busy());
    EXPECT_TRUE(ovkhandover::detach_child(&parent, 0, true));
    EXPECT_EQ(nullptr, sibling.parent_session);
    EXPECT_TRUE(sibling.held_here());
    EXPECT_EQ(0, sibling.async_count.load());
}

TEST(OvkHandover, AChildOpenedToCloseWithItsParentIsClosedOnceWhenCutLoose) {
    ovkmdgeneral md;
    ovksession parent;
    ovksession child;
    ASSERT_TRUE(parent.take_busy());
    parent.child_session() = {&child};
    parent.child_session_count.store(1);
    child.set_md(&md);
    child.parent_session = &parent;
    child.pclosec = true;
    EXPECT_TRUE(ovkhandover::detach_child(&parent, 0, false));
    EXPECT_EQ(nullptr, child.parent_session);
    EXPECT_EQ(0u, parent.child_session_count.load());
    EXPECT_EQ(1, child.async_count.load()) << "one close, not two";
}

TEST(OvkHandover, ASessionIsClosingWithoutAConnectionOrOnceItsCloseBegan) {
    boost::asio::io_context ioc;
    ovksession s;
    ASSERT_TRUE(s.take_busy());
    EXPECT_TRUE(ovkhandover::closing(&s));
    auto sock = std::make_shared<ovksocktcp>(ioc);
    s.set_sock(sock);
    EXPECT_FALSE(ovkhandover::closing(&s));
    sock->m_closing.store(true);
    EXPECT_TRUE(ovkhandover::closing(&s));
}

TEST(OvkHandover, AChildsModuleIsMadeOnceBeforeItsFirstEvent) {
    ovkmdgeneral md;
    md.register_module("mr0a01c", "0x0a-0x01-c", "", &nettest::idle_module::create);
    ovksession parent;
    ovksession child;
    ASSERT_TRUE(parent.take_busy());
    child.set_md(&md);
    child.parent_session = &parent;
    child.bsid = "0x0a-0x01-c";
    nettest::idle_module::made.store(0);
    ovkmodule* first = ovkhandover::module_now(&child);
    ASSERT_NE(nullptr, dynamic_cast<nettest::idle_module*>(first));
    EXPECT_EQ(first, ovkhandover::module_now(&child));
    EXPECT_EQ(1, nettest::idle_module::made.load());
    ovksession stray;
    stray.set_md(&md);
    stray.bsid = "0x0a-0x02-c";
    EXPECT_EQ(nullptr, ovkhandover::module_now(&stray));
}

// What a session that retries its hand-over sees: its empty-circle count after each retry, the event each
// retry brings back, and the count once a hand-over went through.
struct retry_setup {
    std::mutex lock;
    int rounds = 0;
    std::vector<std::uint32_t> counts;
    std::vector<int> events;
    bool held = true;
    std::uint32_t after = 99;
    bool done = false;
};
retry_setup g_retry;

class retry_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        std::lock_guard<std::mutex> lock(g_retry.lock);
        g_retry.held = g_retry.held && s->held_here();
        if (s->na != naNetworkActionWithAccept) g_retry.events.push_back(s->na);
        if (static_cast<int>(g_retry.counts.size()) < g_retry.rounds) {
            ovkhandover::retry_later(s);
            g_retry.counts.push_back(s->empty_circle);
            return 0;
        }
        ovkhandover::went_through(s);
        g_retry.after = s->empty_circle;
        g_retry.done = true;
        return 0;
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new retry_module(b, id, t2, n, t4);
    }
};

TEST(OvkHandover, RetriesComeBackAsWakesAndCountAsEmptyCircles) {
    // The 51st retry in a row passes the test processes' limit: it logs the state and starts the count over.
    constexpr int limit = 50;
    constexpr int rounds = 60;
    {
        std::lock_guard<std::mutex> lock(g_retry.lock);
        g_retry.rounds = rounds;
    }
    service_options o;
    o.nsid = nettest::unique_nsid("handover");
    o.modules = {{"0x0a-0x03-s", &retry_module::create}};
    service svc(o);
    ASSERT_TRUE(svc.started());
    tcp_client client(svc.port());
    ASSERT_TRUE(nettest::wait_until([] {
        std::lock_guard<std::mutex> lock(g_retry.lock);
        return g_retry.done;
    }));
    std::lock_guard<std::mutex> lock(g_retry.lock);
    ASSERT_EQ(static_cast<std::size_t>(rounds), g_retry.counts.size());
    ASSERT_EQ(static_cast<std::uint32_t>(limit), ovkmd::circle_limit());
    for (int n = 1; n <= rounds; ++n) {
        const auto expected = static_cast<std::uint32_t>(n <= limit ? n : n - limit - 1);
        EXPECT_EQ(expected, g_retry.counts[static_cast<std::size_t>(n - 1)]) << "retry " << n;
    }
    EXPECT_EQ(std::vector<int>(rounds, naNetworkActionWithWake), g_retry.events);
    EXPECT_EQ(0u, g_retry.after);
    EXPECT_TRUE(g_retry.held) << "an event ran without its session held by its thread";
}

TEST(OvkHandoverDeathTest, ACallWithoutItsSessionHeldStopsAtTheRule) {
    if (!ZANDREL_RULE_ASSERTS) GTEST_SKIP() << "rule checks are compiled out in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ovksession session;
    ovksession target;
    EXPECT_DEATH(ovkhandover::lock(&session, &target), "rule broken: session held by this thread");
    // Held, but by another thread.
    std::thread([&] { session.take_busy(); }).join();
    EXPECT_DEATH(ovkhandover::went_through(&session), "rule broken: session held by this thread");
}

}  // namespace
