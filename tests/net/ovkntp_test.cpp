// The I/O context pool, the transport's session pool and the transport's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net_test_support.h"
#include "ovkiocp/ovkiocp.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovkntptcp/ovkntptcp.h"

namespace {

using namespace ovkcppnet;

TEST(OvkIocp, RefusesSizeZero) {
    try {
        ovkiocp pool(0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("io_context_pool size is 0", e.what());
    }
    EXPECT_EQ(nullptr, ovkntptcp_create(0));
}

TEST(OvkIocp, HandsContextsOutInTurn) {
    ovkiocp one(1);
    EXPECT_EQ(&one.context(0), &one.get_io_context());
    EXPECT_EQ(&one.context(0), &one.get_io_context());
    ovkiocp three(3);
    const int expected[] = {0, 1, 2, 0, 1};
    for (int i : expected) EXPECT_EQ(&three.context(static_cast<std::uint32_t>(i)), &three.get_io_context());
}

TEST(OvkIocp, StopEndsEveryThread) {
    const int before = nettest::thread_count();
    ovkiocp pool(3);
    ASSERT_EQ(0, pool.run());
    EXPECT_EQ(before + 3, nettest::thread_count());
    pool.stop();
    // A joined thread may stay listed by the kernel for a moment after it has ended.
    EXPECT_TRUE(nettest::wait_until([&] { return nettest::thread_count() == before; }));
}

TEST(OvkIocp, PauseParksEveryThreadUntilResume) {
    ovkiocp pool(3);
    ASSERT_EQ(0, pool.run());
    for (int round = 0; round < 2; ++round) {
        pool.pause();
        std::atomic<int> ran{0};
        for (std::uint32_t i = 0; i < 3; ++i)
            boost::asio::post(pool.context(i), [&ran] { ran.fetch_add(1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, ran.load()) << "round " << round;
        pool.resume();
        EXPECT_TRUE(nettest::wait_until([&] { return ran.load() == 3; })) << "round " << round;
    }
}

TEST(OvkIocp, PauseNeverWaitsForItsCallerOrAStoppedPool) {
    ovkiocp pool(2);
    ASSERT_EQ(0, pool.run());
    // From one of the pool's own threads: that thread counts as parked.
    std::atomic<bool> done{false};
    boost::asio::post(pool.context(1), [&] {
        pool.pause();
        pool.resume();
        done.store(true);
    });
    EXPECT_TRUE(nettest::wait_until([&] { return done.load(); }));
    // Stopping a paused pool lets its parked threads end; a stopped pool has nothing to park.
    pool.pause();
    pool.stop();
    pool.pause();
    pool.resume();
    // The second pause was the same pause: after its resume this thread holds nothing paused.
    EXPECT_FALSE(ovkiocp::paused_here(pool.context(0)));
    ovkiocp never_run(2);
    never_run.pause();
    never_run.resume();
}

TEST(OvkNtp, DefaultsOfAFreshTransport) {
    ovkntptcp t(1);
    EXPECT_EQ(32768u, t.recv_bufsize);
    EXPECT_EQ(65536u, t.send_bufsize);
    EXPECT_EQ(8u, t.connect_timeout);
    EXPECT_EQ(32u, t.send_timeout);
    EXPECT_EQ(32u, t.recv_timeout);
    EXPECT_EQ(100u, t.max_connections);
}

TEST(OvkNtp, PoolHandsTheOldestFreeSessionOutFirst) {
    ovkntptcp t(1);
    EXPECT_EQ(nullptr, t.take_session());
    auto* a = new ovksession;
    auto* b = new ovksession;
    auto* c = new ovksession;
    t.add_session(a);
    t.add_session(b);
    t.add_session(c);
    EXPECT_EQ(1u, a->pool_index);
    EXPECT_EQ(2u, b->pool_index);
    EXPECT_EQ(3u, c->pool_index);
    t.recycle_session(b);
    t.recycle_session(a);
    t.recycle_session(nullptr);
    EXPECT_EQ(b, t.take_session());
    EXPECT_EQ(a, t.take_session());
    EXPECT_EQ(nullptr, t.take_session());
    std::vector<ovksession*> all;
    t.copy_sessions(all);
    EXPECT_EQ((std::vector<ovksession*>{nullptr, a, b, c}), all);
}

TEST(OvkNtpTcp, RefusesBadConnectRequests) {
    nettest::init_process();
    ovkntptcp t(1);
    ovksession parent;
    // pclosec without a parent.
    EXPECT_EQ(nullptr, t.async_connect("b", "", "127.0.0.1", 1, 0, 0, 0, 0, nullptr, true, false, nullptr,
                                       nullptr, 1));
    // A value slot outside the session's table.
    EXPECT_EQ(nullptr, t.async_connect(
                           "b", "", "127.0.0.1", 1, 0, 32, 5, 0, &parent, true, false,
                           [](ovksession*, ovksession*) {}, nullptr, 1));
    EXPECT_TRUE(parent.child_session().empty());
    EXPECT_EQ(0u, parent.child_session_count.load());
    EXPECT_EQ(0, parent.async_count.load());
    std::vector<ovksession*> all;
    t.copy_sessions(all);
    EXPECT_EQ(1u, all.size());  // no session was taken
}

TEST(OvkNtpTcp, TlsOperationsAreRefused) {
    ovkntptcp t(1);
    ovksession s;
    EXPECT_EQ(-1, t.async_detect_ssl(&s));
    EXPECT_EQ(-1, t.async_handshake(&s));
}

TEST(OvkNtpTcp, ListenChecksItsLists) {
    nettest::init_process();
    ovkntptcp t(1);
    EXPECT_EQ(-1, t.listen({"127.0.0.1", "127.0.0.1"}, {0}, 1));
    EXPECT_TRUE(t.listen_ports().empty());
    // Mode 2: every address with every port.
    EXPECT_EQ(0, t.listen({"127.0.0.1", "localhost"}, {0, 0}, 2));
    EXPECT_EQ(4u, t.listen_ports().size());
    EXPECT_EQ(-1, t.listen("192.0.2.77", 0));  // no interface has it
    EXPECT_EQ(0, t.listen({}, {}, 1));
}

TEST(OvkNtpHttp, ListenRefusesAnUnknownAddrmodeAndAcceptsTheOtherTwo) {
    nettest::init_process();
    ovkntphttp t(1);
    EXPECT_EQ(-1, t.listen({"127.0.0.1"}, {0}, 3));
    EXPECT_TRUE(t.listen_ports().empty());
    EXPECT_EQ(0, t.listen({"127.0.0.1", "localhost"}, {0, 0}, 2));
    EXPECT_EQ(4u, t.listen_ports().size());
    EXPECT_EQ(0, t.listen({"127.0.0.1"}, {0}, 1));
    EXPECT_EQ(5u, t.listen_ports().size());
    // Operations on a session the transport never handed out are refused.
    ovksession s;
    EXPECT_EQ(-1, t.async_detect_ssl(&s));
    EXPECT_EQ(-1, t.async_handshake(&s));
    EXPECT_EQ(-1, t.async_accept(1, 2));
}

}  // namespace
