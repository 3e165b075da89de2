// Session buffers, flags, values, names and reset.
#include "ovksession/ovksession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_test_support.h"

namespace {

using namespace ovkcppnet;

std::vector<unsigned char> bytes(std::size_t n, unsigned char seed = 1) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i);
    return v;
}

// A request equal to max_bufsize is granted in full; the block pointer is kept so the later calls
// can show the block was neither replaced nor shrunk.
TEST(OvkSession, BuffersGrowUpToTheMaximumOnly) {
    nettest::init_process();
    ovksession s;
    s.max_bufsize = 65535;
    EXPECT_EQ(0, s.init_recv_buf(65535));
    EXPECT_EQ(65535u, s.recv_capacity());
    unsigned char* block = s.recv_buf();
    // One byte past max_bufsize is refused with -1, and the existing block stays in place rather
    // than being freed.
    EXPECT_EQ(-1, s.init_recv_buf(65536));
    EXPECT_EQ(block, s.recv_buf());
    EXPECT_EQ(0, s.init_recv_buf(100));  // never smaller
    EXPECT_EQ(65535u, s.recv_capacity());
    EXPECT_EQ(block, s.recv_buf());
}

// Growing from 40 to 500 must carry over the 30 bytes already held (head 10 plus body 20) at the
// same offsets.
TEST(OvkSession, GrowingKeepsTheBytesHeld) {
    ovksession s;
    s.max_bufsize = 1000;
    ASSERT_EQ(0, s.init_send_buf(40));
    const auto data = bytes(30);
    std::memcpy(s.send_buf(), data.data(), 30);
    s.send_headlen = 10;
    s.send_bodylen = 20;
    ASSERT_EQ(0, s.init_send_buf(500));
    EXPECT_EQ(500u, s.send_capacity());
    EXPECT_EQ(0, std::memcmp(s.send_buf(), data.data(), 30));
}

// One row of the table: the send capacity before the call, the maximum during it, the head already
// held, the call's bufsize and buflen, then the expected result and capacity.
struct send_body_case {
    const char* name;
    std::uint32_t capacity;  // 0: no buffer at all
    std::uint32_t max_bufsize;
    std::uint32_t headlen;
    std::uint32_t bufsize;
    std::uint32_t buflen;
    int result;
    std::uint32_t capacity_after;
};

TEST(OvkSession, SetSendBodyGrowsOrRefuses) {
    // For example, in "head counts against the room", 60 head bytes plus 100 body bytes need 160,
    // which is past the maximum of 150, so the call fails and the capacity stays 100.
    const send_body_case cases[] = {
        {"bufsize below buflen", 100, 1000, 0, 5, 6, -1, 100},
        {"fits", 100, 1000, 0, 50, 50, 0, 100},
        {"more than the maximum", 65535, 65535, 0, 100000, 100000, -1, 65535},
        {"doubles within the maximum", 65535, 2 * 65535, 0, 70000, 70000, 0, 2 * 65535},
        {"head counts against the room", 100, 150, 60, 100, 100, -1, 100},
        {"from no buffer at all", 0, 4096, 0, 3000, 3000, 0, 4096},
        // In 32 bits head plus body would wrap to 224 bytes and seem to fit.
        {"head plus body past 32 bits", 65535, 0xFFFFFFFFu, 240, 0xFFFFFFF0u, 0xFFFFFFF0u, -1, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ovksession s;
        s.max_bufsize = std::max(c.capacity, c.max_bufsize);
        if (c.capacity != 0) {
            ASSERT_EQ(0, s.init_send_buf(c.capacity));
        }
        s.max_bufsize = c.max_bufsize;
        s.send_headlen = c.headlen;
        // A null body only sets the length: no source block of that size is needed.
        EXPECT_EQ(c.result, s.set_send_body(nullptr, c.bufsize, c.buflen));
        EXPECT_EQ(c.capacity_after, s.send_capacity());
        // On a refusal the body length is left unchecked; only the capacity must be unchanged.
        if (c.result == 0) {
            EXPECT_EQ(c.buflen, s.send_bodylen);
        }
    }
}

TEST(OvkSession, SetSendBodyCopiesBehindTheHead) {
    ovksession s;
    s.max_bufsize = 256;
    ASSERT_EQ(0, s.init_send_buf(16));
    s.send_headlen = 4;
    const auto body = bytes(100, 7);
    ASSERT_EQ(0, s.set_send_body(body.data(), 100, 100));
    // The capacity goes from 16 to 128, the first of the doublings 32, 64, 128 that holds 4 + 100
    // = 104 bytes.
    EXPECT_EQ(128u, s.send_capacity());
    EXPECT_EQ(100u, s.send_bodylen);
    EXPECT_EQ(0, std::memcmp(s.send_buf() + 4, body.data(), 100));
    // A null body with zero lengths empties the body and succeeds.
    EXPECT_EQ(0, s.set_send_body(nullptr, 0, 0));
    EXPECT_EQ(0u, s.send_bodylen);
}

TEST(OvkSession, SwapExchangesBuffersWithoutCopying) {
    ovksession a;
    ovksession b;
    a.max_bufsize = b.max_bufsize = 1024;
    ASSERT_EQ(0, a.init_recv_buf(512));
    ASSERT_EQ(0, b.init_send_buf(256));
    unsigned char* received = a.recv_buf();
    unsigned char* old_send = b.send_buf();
    a.recv_bodylen = 77;
    // The pointer checks show the blocks change owners rather than being copied. a's received body
    // length becomes b's send body length, and a's receive length goes back to 0.
    a.swap_recv_with_send_of(&b);
    EXPECT_EQ(received, b.send_buf());
    EXPECT_EQ(77u, b.send_bodylen);
    EXPECT_EQ(512u, b.send_capacity());
    EXPECT_EQ(old_send, a.recv_buf());
    EXPECT_EQ(256u, a.recv_capacity());
    EXPECT_EQ(0u, a.recv_bodylen);
}

TEST(OvkSession, FlagsTakeAndGiveBackByStamp) {
    ovksession s;
    EXPECT_FALSE(s.test_async_flag(naNetworkActionWithSend));
    // The second argument is the stamp expected in the slot and the third is the new stamp.
    // Setting succeeds only from 0, and clearing only with the stamp that set it.
    EXPECT_TRUE(s.test_set_async_flag(naNetworkActionWithSend, 0, 123));
    EXPECT_TRUE(s.test_async_flag(naNetworkActionWithSend));
    EXPECT_FALSE(s.test_set_async_flag(naNetworkActionWithSend, 0, 456));  // one in flight already
    EXPECT_FALSE(s.test_set_async_flag(naNetworkActionWithSend, 999, 0));  // not its stamp
    EXPECT_TRUE(s.test_set_async_flag(naNetworkActionWithSend, 123, 0));
    EXPECT_FALSE(s.test_async_flag(naNetworkActionWithSend));
    EXPECT_FALSE(s.test_set_async_flag(10, 0, 1));  // outside the table
}

TEST(OvkSession, UserValuesRefuseAnIndexOutsideTheTable) {
    ovksession s;
    // Index 31 is the last one accepted. Index 32 is refused, and reading it gives 0 instead of
    // failing.
    EXPECT_EQ(0, s.set_user_value(31, 7));
    EXPECT_EQ(7u, s.user_value(31));
    EXPECT_EQ(-1, s.set_user_value(32, 7));
    EXPECT_EQ(0u, s.user_value(32));
}

TEST(OvkSession, AnErrorAlreadySetStays) {
    ovksession s;
    s.set_error(10060, "recv '1' bytes timeout with '1' seconds");
    // The first error recorded wins: neither fail() nor a later set_error replaces the code or
    // text.
    s.fail();
    s.set_error(-1, "later");
    EXPECT_EQ(10060, s.errcode.load());
    EXPECT_EQ("recv '1' bytes timeout with '1' seconds", s.errstr());
}

TEST(OvkSession, ResetRestoresTheFreshState) {
    ovksession s;
    s.max_bufsize = 64;
    ASSERT_EQ(0, s.init_recv_buf(64));
    s.recv_buf()[3] = 9;
    s.recv_bodylen = 5;
    s.na = 1;
    s.nr = 2;
    s.sending_data_mark = 2;
    s.recving_data_mark = 2;
    s.user_values[5].store(3);
    s.async_flags[2].store(11);
    s.fail();
    s.bsid = "0x01-0x03-c";
    s.pclosec = true;
    s.pool_index = 4;
    // reset gives back a session's fresh values. The action goes to 3 and the role to 1, and the
    // marks, user values, flags, error, bsid and pclosec are cleared. The receive bytes are zeroed
    // while the 64-byte block is kept, pool_index stays 4, and the time-outs return to 8, 32 and
    // 32.
    s.reset();
    EXPECT_EQ(3, s.na);
    EXPECT_EQ(1, s.nr);
    EXPECT_EQ(0, s.sending_data_mark);
    EXPECT_EQ(0, s.recving_data_mark);
    EXPECT_EQ(0u, s.user_value(5));
    EXPECT_FALSE(s.test_async_flag(2));
    EXPECT_EQ(0, s.errcode.load());
    EXPECT_TRUE(s.bsid.empty());
    EXPECT_FALSE(s.pclosec);
    EXPECT_EQ(0u, s.recv_bodylen);
    EXPECT_EQ(0, s.recv_buf()[3]);
    EXPECT_EQ(64u, s.recv_capacity());
    EXPECT_EQ(4u, s.pool_index);
    EXPECT_EQ(8u, s.connect_timeout);
    EXPECT_EQ(32u, s.send_timeout);
    EXPECT_EQ(32u, s.recv_timeout);
}

TEST(OvkSession, ActionAndRoleNames) {
    const std::pair<int, const char*> actions[] = {{0, "connect"},   {1, "send"},       {2, "receive"},
                                                   {3, "accept"},    {4, "close"},      {5, "unknown"},
                                                   {6, "handshake"}, {7, "detect_ssl"}, {8, "custom_msg"},
                                                   {9, "unknown"},   {10, "wake"},      {-1, "unknown"}};
    // Codes 5 and 9 have no name of their own and give "unknown", as does -1 outside the table.
    for (const auto& a : actions) EXPECT_STREQ(a.second, na_name(a.first)) << a.first;
    EXPECT_STREQ("server", nr_name(1));
    EXPECT_STREQ("client", nr_name(2));
    EXPECT_STREQ("unknown", nr_name(0));
}

}  // namespace
