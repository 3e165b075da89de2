// The framework's thread rules as checked at run time: a socket is driven only on its I/O thread (or while no
// other thread can run its context), and a module runs only while its thread holds the session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

#include "ovkiocp/ovkiocp.h"
#include "ovkntp/ovkasyncresolver.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksocktcp.h"

namespace {

using namespace ovkcppnet;

// Whether the socket counts its caller as its own thread, asked on one of the pool's I/O threads.
bool own_thread_on_io(ovkiocp& pool, ovksock& sock) {
    std::promise<bool> answer;
    boost::asio::post(pool.context(0), [&] { answer.set_value(sock.on_own_thread()); });
    return answer.get_future().get();
}

TEST(ThreadRule, SocketIsOwnedByItsIoThreadOrByTheThreadThatParkedIt) {
    ovkiocp pool(1);
    ASSERT_EQ(0, pool.run());
    ovksocktcp sock(pool.context(0));
    EXPECT_TRUE(own_thread_on_io(pool, sock));
    EXPECT_FALSE(sock.on_own_thread());
    // With the pool parked by this thread nothing else runs the context.
    pool.pause();
    EXPECT_TRUE(sock.on_own_thread());
    pool.resume();
    EXPECT_FALSE(sock.on_own_thread());
    pool.stop();
    EXPECT_TRUE(sock.on_own_thread());
}

TEST(ThreadRule, SessionIsHeldOnlyByTheThreadThatTookIt) {
    ovksession session;
    EXPECT_FALSE(session.held_here());
    // Taken by some other holder: still not this thread's.
    session.is_busy.store(true);
    EXPECT_FALSE(session.held_here());
    session.is_busy.store(false);
    ASSERT_TRUE(session.take_busy());
    EXPECT_TRUE(session.held_here());
    std::thread([&] { EXPECT_FALSE(session.held_here()); }).join();
    session.drop_busy();
    EXPECT_FALSE(session.held_here());
}

TEST(ThreadRuleDeathTest, SocketDrivenFromAnotherThreadStopsTheProgram) {
    if (!ZANDREL_RULE_ASSERTS) GTEST_SKIP() << "rule checks are compiled out in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boost::asio::io_context ioc;
    auto sock = std::make_shared<ovksocktcp>(ioc);
    // ioc is neither run by this thread nor stopped: a time-out armed from here breaks the rule.
    EXPECT_DEATH(
        sock->_arm(naNetworkActionWithReceive, 1, 30, 1),
        "ovksock\\.cpp:[0-9]+: rule broken: on this socket's I/O thread \\(in ovkcppnet::ovksock::_arm\\)");
}

TEST(ThreadRuleDeathTest, ALookupStartedOffItsContextsThreadStopsTheProgram) {
    if (!ZANDREL_RULE_ASSERTS) GTEST_SKIP() << "rule checks are compiled out in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ovkiocp pool(1);
    ASSERT_EQ(0, pool.run());
    // The context runs on the pool's thread, not here.
    EXPECT_DEATH(
        ovkasyncresolver::start(pool.context(0), "localhost", 80, [](const auto&, const auto&, bool) {}),
        "ovkasyncresolver\\.cpp:[0-9]+: rule broken: on the I/O thread of the lookup's context");
    pool.stop();
}

}  // namespace
