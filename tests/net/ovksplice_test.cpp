// The TCP transport's splice through real loopback pairs: a service accepts a client, connects a child to
// a raw peer and splices both directions between them. Bytes arrive exact and in order, a paused reader
// holds the writer back, an idle direction holds no pipe, the end of stream reaches the other side as a
// half-close after every byte, and a reset sink, a cancel, the time-out, sessions on two I/O contexts and an
// exhausted pipe pool each end or refuse the splice as the transport promises. A reset source has every byte
// it gave delivered before the other end is reset too, and a reset at an end nobody waits on still ends the
// pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "ovkbtpnone/ovkbtp.h"
#include "ovkmd/ovkmd.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntptcp/ovkntptcp.h"
#include "ovkntptcp/ovkpipepool.h"
#include "ovksocktcp/ovksock.h"

namespace {

using namespace ovkcppnet;
using nettest::end_kind;
using nettest::service;
using nettest::service_options;
using nettest::tcp_client;

constexpr std::size_t MiB = 1024 * 1024;

// How one session of the pair ended, written when its module is released.
struct side_record {
    int errcode = 0;
    std::string errstr;
    std::uint64_t spliced = 0;
    bool eof = false;
    // Direction-end events seen; the session's errcode at the last one, else its peer's.
    int events = 0;
    int errcode_at_event = 0;
    bool released = false;
};

// What the pair module saw; one pair at a time.
struct splice_setup {
    std::mutex lock;
    std::string nsid;
    std::uint16_t peer_port = 0;
    int rc_up = -2;    // client -> peer splice
    int rc_down = -2;  // peer -> client splice
    bool same_context = false;
    side_record parent;
    side_record child;
    std::atomic<ovksession*> last_child{nullptr};
    // The splices start only once the client's connection has been reset (or 10 s have passed).
    std::atomic<bool> after_client_reset{false};
    std::atomic<int> pairs{0};
    std::atomic<int> refused_apart{0};
    std::atomic<int> started_together{0};
};
splice_setup g_splice;

side_record record_of(bool parent) {
    std::lock_guard<std::mutex> lock(g_splice.lock);
    return parent ? g_splice.parent : g_splice.child;
}

// Both sessions of a pair: the accepted one opens its child on the same service; once connected, both
// directions are spliced. A source's end of stream is passed on as a half-close; the pair ends once both
// directions have ended.
class splice_pair_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        switch (s->na) {
            case naNetworkActionWithAccept:
                return _open_child(s);
            case naNetworkActionWithReceive:
                return _direction_ended(s);
            default:
                return 0;
        }
    }
    void release(ovksession* s) override {
        std::lock_guard<std::mutex> lock(g_splice.lock);
        side_record& r = s->nr == nrNetworkRoleWithServer ? g_splice.parent : g_splice.child;
        r.errcode = s->errcode.load();
        r.errstr = s->errstr();
        r.released = true;
    }
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new splice_pair_module(b, id, t2, n, t4);
    }

  private:
    int _open_child(ovksession* s) {
        std::string nsid;
        std::uint16_t port = 0;
        {
            std::lock_guard<std::mutex> lock(g_splice.lock);
            nsid = g_splice.nsid;
            port = g_splice.peer_port;
        }
        ovksession* child = ovknetsrv::create_async_request(
            "127.0.0.1", port, nsid, "0x09-0x02-c", 0, "", s, true, false,
            [](ovksession* parent, ovksession* c) { _connected(parent, c); }, nullptr);
        return child == nullptr ? -1 : 0;
    }

    static void _connected(ovksession* parent, ovksession* child) {
        if (child->errcode.load() != 0) {
            parent->fail();
            return;
        }
        g_splice.last_child.store(child);
        if (g_splice.after_client_reset.load()) {
            pollfd p{parent->sock()->lowest_layer().native_handle(), 0, 0};
            ::poll(&p, 1, 10000);
        }
        ovkntp* ntp = parent->md()->btp()->ntp();
        const bool same = &parent->sock()->io_context() == &child->sock()->io_context();
        const int up = ntp->async_splice(parent, child, ntp->recv_timeout, ntp->send_timeout);
        const int down =
            up == 0 ? ntp->async_splice(child, parent, ntp->recv_timeout, ntp->send_timeout) : -2;
        {
            std::lock_guard<std::mutex> lock(g_splice.lock);
            g_splice.rc_up = up;
            g_splice.rc_down = down;
            g_splice.same_context = same;
        }
        (same ? g_splice.started_together : g_splice.refused_apart)
            .fetch_add(same ? (up == 0 && down == 0) : (up == ovkntptcp::splice_refused));
        g_splice.pairs.fetch_add(1);
        if (up != 0) parent->fail();
    }

    int _direction_ended(ovksession* s) {
        ovksession* peer = s->nr == nrNetworkRoleWithServer
                               ? (s->child_session().empty() ? nullptr : s->child_session()[0])
                               : s->parent_session;
        {
            std::lock_guard<std::mutex> lock(g_splice.lock);
            side_record& r = s->nr == nrNetworkRoleWithServer ? g_splice.parent : g_splice.child;
            r.spliced = s->spliced_bytes;
            r.eof = s->recv_eof;
            r.errcode_at_event = s->errcode.load() != 0 ? s->errcode.load() : peer ? peer->errcode.load() : 0;
            ++r.events;
        }
        // Without its end of stream the direction ended because the other side is gone: the close follows.
        if (!s->recv_eof || peer == nullptr || peer->sock() == nullptr) return 0;
        peer->sock()->shutdown(1);
        s->user_values[30].store(1);
        if (peer->user_values[30].load() == 0) ovkmd::hold_until_close(s);
        return 0;
    }
};

// A deterministic byte stream: byte i of it.
unsigned char pattern_byte(std::size_t i) {
    return static_cast<unsigned char>((i * 131u + (i >> 11)) & 0xff);
}

std::string pattern(std::size_t from, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(pattern_byte(from + i));
    return out;
}

// Reads total bytes from fd in blocks and compares each with the pattern; the bytes that matched in order.
std::size_t read_and_compare(int fd, std::size_t total) {
    std::size_t got = 0;
    while (got < total) {
        const std::size_t n = std::min<std::size_t>(MiB, total - got);
        const std::string block = nettest::read_exact(fd, n, std::chrono::seconds(60));
        if (block != pattern(got, block.size())) return got;
        got += block.size();
        if (block.size() < n) break;
    }
    return got;
}

class splice_test : public ::testing::Test {
  protected:
    // One service opens both sides of each pair (a child opens on its parent's I/O context), or with
    // children_apart a second service with a pool of its own opens the children.
    void start(std::uint32_t iocp_size, std::uint32_t timeout, bool children_apart = false) {
        service_options o;
        o.nsid = nettest::unique_nsid("splice");
        o.modules = {{"0x09-0x01-s", &splice_pair_module::create},
                     {"0x09-0x02-c", &splice_pair_module::create}};
        o.iocp_size = iocp_size;
        o.recv_timeout = timeout;
        o.send_timeout = timeout;
        m_service = std::make_unique<service>(o);
        ASSERT_TRUE(m_service->started());
        if (children_apart) {
            o.nsid = nettest::unique_nsid("apart");
            o.listen = false;
            m_apart = std::make_unique<service>(o);
            ASSERT_TRUE(m_apart->started());
        }
        std::lock_guard<std::mutex> lock(g_splice.lock);
        g_splice.nsid = children_apart ? m_apart->nsid() : m_service->nsid();
        g_splice.peer_port = m_peer.port();
    }

    // A client whose child the peer has accepted, after both splices were asked for; -1 on failure.
    int open_pair(tcp_client& client) {
        const int before = g_splice.pairs.load();
        {
            std::lock_guard<std::mutex> lock(g_splice.lock);
            g_splice.parent = side_record();
            g_splice.child = side_record();
        }
        client = tcp_client(m_service->port());
        if (!client.connected()) return -1;
        const int fd = m_peer.accept_one();
        if (fd < 0 || !nettest::wait_until([&] { return g_splice.pairs.load() > before; })) return -1;
        return fd;
    }

    static bool both_released() {
        return nettest::wait_until([] { return record_of(true).released && record_of(false).released; },
                                   std::chrono::seconds(30));
    }

    nettest::raw_listener m_peer;
    std::unique_ptr<service> m_service;
    std::unique_ptr<service> m_apart;
};

TEST_F(splice_test, BytesArriveExactAndTheEndOfStreamBecomesAHalfClose) {
    start(1, 30);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, g_splice.rc_up);
    EXPECT_EQ(0, g_splice.rc_down);
    const std::size_t total = 64 * MiB;
    std::thread writer([&] {
        for (std::size_t off = 0; off < total; off += 4 * MiB) {
            if (!client.send_all(pattern(off, 4 * MiB))) return;
        }
        client.shutdown_send();
    });
    EXPECT_EQ(total, read_and_compare(fd, total));
    writer.join();
    // Every byte came before the end of stream, and the way back still works after the half-close.
    EXPECT_EQ(end_kind::fin, nettest::wait_end(fd));
    const std::string reply = "answer after the half-close";
    ASSERT_EQ(static_cast<ssize_t>(reply.size()), ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL));
    EXPECT_EQ(reply, client.recv_exact(reply.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(both_released());
    const side_record parent = record_of(true);
    const side_record child = record_of(false);
    EXPECT_EQ(0, parent.errcode);
    EXPECT_TRUE(parent.eof);
    EXPECT_EQ(total, parent.spliced);
    EXPECT_EQ(0, child.errcode);
    EXPECT_TRUE(child.eof);
    EXPECT_EQ(reply.size(), child.spliced);
    EXPECT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
    ::close(fd);
}

TEST_F(splice_test, APausedReaderHoldsTheWriterBackAndStillGetsEverything) {
    start(1, 30);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    const std::size_t total = 64 * MiB;
    std::atomic<std::size_t> held_at{0};
    std::thread writer([&] {
        const int cfd = client.fd();
        ::fcntl(cfd, F_SETFL, ::fcntl(cfd, F_GETFL) | O_NONBLOCK);
        std::size_t sent = 0;
        const std::string block = pattern(0, total);
        while (sent < total) {
            const ssize_t n = ::send(cfd, block.data() + sent, total - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            pollfd p{cfd, POLLOUT, 0};
            // The first time the relay takes nothing for a while, the reader's pause holds the writer.
            if (::poll(&p, 1, 1000) == 0 && held_at.load() == 0) held_at.store(sent);
        }
    });
    // The peer reads nothing until the writer is held back.
    ASSERT_TRUE(nettest::wait_until([&] { return held_at.load() != 0; }, std::chrono::seconds(60)));
    EXPECT_LT(held_at.load(), total);
    EXPECT_LE(ovkpipepool::instance().in_use(), 2u);
    EXPECT_EQ(total, read_and_compare(fd, total));
    writer.join();
    ::close(fd);
    client.close();
    ASSERT_TRUE(both_released());
    EXPECT_EQ(total, record_of(true).spliced);
}

TEST_F(splice_test, ASourceWithBytesButNoFreePipeGivesTheDirectionBack) {
    start(1, 30);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, g_splice.rc_up);
    EXPECT_EQ(0, g_splice.rc_down);
    // A byte each way: both directions have taken their first steps (a step that has not run yet would find
    // no pipe below as well).
    ASSERT_TRUE(client.send_all("u"));
    ASSERT_EQ("u", nettest::read_exact(fd, 1));
    ASSERT_EQ(1, ::send(fd, "d", 1, MSG_NOSIGNAL));
    ASSERT_EQ("d", client.recv_exact(1));
    // Both directions wait for their sources, holding no pipe; from here on the pool gives none (as when
    // every pipe is held by directions whose sinks read slowly).
    ASSERT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
    ovkpipepool::instance().set_limit(0);
    // Bytes from the client find no pipe: the direction ends with neither its end of stream nor an error,
    // instead of waiting for a pipe that may never come.
    ASSERT_TRUE(client.send_all("late"));
    ASSERT_TRUE(nettest::wait_until([] { return record_of(true).events > 0; }));
    ovkpipepool::instance().set_limit(ovkpipepool::default_limit);
    EXPECT_FALSE(record_of(true).eof);
    EXPECT_EQ(1u, record_of(true).spliced);
    EXPECT_EQ(0, record_of(true).errcode_at_event);
    // The other direction goes on.
    ASSERT_EQ(4, ::send(fd, "back", 4, MSG_NOSIGNAL));
    EXPECT_EQ("back", client.recv_exact(4));
    ::close(fd);
}

TEST_F(splice_test, AResetSinkEndsThePair) {
    start(1, 30);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client.send_all(pattern(0, MiB)));
    ASSERT_EQ(MiB, read_and_compare(fd, MiB));
    ::linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    ::close(fd);
    std::thread writer([&] {
        while (client.send_all(pattern(0, MiB))) {
        }
    });
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(30)));
    client.shutdown_send();
    writer.join();
    ASSERT_TRUE(both_released());
    EXPECT_NE(0, record_of(false).errcode);
    EXPECT_FALSE(record_of(true).eof);
    EXPECT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
}

// Has fd's connection end with a reset when it is closed: the peer gets RST instead of FIN.
void reset_on_close(int fd) {
    ::linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

// Sends on a non-blocking fd until nothing more is taken for a while (every buffer on the way is full);
// the bytes sent.
std::size_t send_until_held(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string block = pattern(0, MiB);
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) return sent;
    }
}

TEST_F(splice_test, AResetSourceHasEveryByteItGaveDeliveredThenTheSinkIsReset) {
    // Time-outs far beyond the waits below: only the reset may end the pair.
    start(1, 120);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        tcp_client client;
        const int fd = open_pair(client);
        ASSERT_GE(fd, 0);
        const std::size_t total = 8 * MiB;
        std::thread origin([&] {
            for (std::size_t off = 0; off < total; off += MiB) {
                const std::string block = pattern(off, MiB);
                ASSERT_EQ(static_cast<ssize_t>(block.size()),
                          ::send(fd, block.data(), block.size(), MSG_NOSIGNAL));
            }
            // Every byte is acknowledged by the proxy's kernel (in its queue, its pipe or the client's
            // socket) before the reset.
            ASSERT_TRUE(nettest::wait_until(
                [&] {
                    int queued = -1;
                    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
                },
                std::chrono::seconds(60)));
            reset_on_close(fd);
            ::close(fd);
        });
        EXPECT_EQ(total, read_and_compare(client.fd(), total));
        origin.join();
        EXPECT_EQ(end_kind::reset, nettest::wait_end(client.fd()));
        ASSERT_TRUE(both_released());
        EXPECT_NE(0, record_of(false).errcode);
        EXPECT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
    }
}

TEST_F(splice_test, AResetAtTheEndNobodyWaitsOnEndsThePair) {
    // Time-outs far beyond the waits below: only the reset may end the pair.
    start(1, 120);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    // The peer reads nothing and sends nothing: one direction waits for the peer to take bytes, the other
    // for the peer to send; nothing waits on the client's connection.
    ASSERT_GT(send_until_held(client.fd()), 0u);
    reset_on_close(client.fd());
    client.close();
    // The peer takes what the client sent before the reset (the relay holds it for a peer that takes it,
    // however late), then learns of the reset as a reset.
    EXPECT_EQ(end_kind::reset, nettest::wait_end(fd, std::chrono::seconds(30)));
    ASSERT_TRUE(both_released());
    EXPECT_NE(0, record_of(true).errcode);
    EXPECT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
    ::close(fd);
}

TEST_F(splice_test, AClientResetBeforeTheSplicesStartEndsBothDirections) {
    // A time-out far beyond the wait below: only the reset may end the way back.
    start(1, 120);
    g_splice.after_client_reset.store(true);
    tcp_client client(m_service->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all("x"));
    const int fd = m_peer.accept_one();
    ASSERT_GE(fd, 0);
    ::linger off{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    client.close();
    // The client's direction fails at its first step, before the way back has set its ends up; the way
    // back must not wait for the peer.
    EXPECT_TRUE(nettest::wait_fd_closed(fd, std::chrono::seconds(30)));
    g_splice.after_client_reset.store(false);
    ASSERT_TRUE(both_released());
    EXPECT_NE(0, record_of(true).errcode);
    ::close(fd);
}

TEST_F(splice_test, ACancelWhileWaitingEndsBothDirections) {
    start(1, 30);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client.send_all("ping"));
    ASSERT_EQ("ping", nettest::read_exact(fd, 4));
    // Both directions now wait for bytes, and an idle direction holds no pipe.
    EXPECT_TRUE(nettest::wait_until([] { return ovkpipepool::instance().in_use() == 0; }));
    // The child's connection is cancelled from another thread.
    g_splice.last_child.load()->sock()->cancel();
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(nettest::wait_fd_closed(fd));
    ASSERT_TRUE(both_released());
    EXPECT_EQ(-1, record_of(false).errcode);
    EXPECT_EQ(0, record_of(true).errcode);
    EXPECT_EQ(4u, record_of(true).spliced);
    EXPECT_FALSE(record_of(true).eof);
    ::close(fd);
}

TEST_F(splice_test, AnIdlePairEndsAtTheReceiveTimeOut) {
    start(1, 1);
    tcp_client client;
    const int fd = open_pair(client);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(both_released());
    const side_record parent = record_of(true);
    const side_record child = record_of(false);
    const side_record& timed_out = parent.errcode == ovksession::timeout_errcode ? parent : child;
    EXPECT_EQ(ovksession::timeout_errcode, timed_out.errcode);
    EXPECT_EQ("recv '1' bytes timeout with '1' seconds", timed_out.errstr);
    // A time-out ends its connection abortively.
    const end_kind client_end = nettest::wait_end(client.fd());
    const end_kind peer_end = nettest::wait_end(fd);
    EXPECT_TRUE(client_end == end_kind::reset || peer_end == end_kind::reset);
    ::close(fd);
}

TEST_F(splice_test, RefusedForSessionsOnTwoContextsAndWithoutPipes) {
    start(2, 30, true);
    const int apart = g_splice.refused_apart.load();
    const int together = g_splice.started_together.load();
    for (int i = 0; i < 3; ++i) {
        tcp_client client;
        const int fd = open_pair(client);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(apart + 3, g_splice.refused_apart.load());
    EXPECT_EQ(together, g_splice.started_together.load());

    m_apart.reset();
    m_service.reset();
    start(1, 30);
    ovkpipepool::instance().set_limit(0);
    tcp_client client;
    const int fd = open_pair(client);
    ovkpipepool::instance().set_limit(ovkpipepool::default_limit);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ovkntptcp::splice_busy, g_splice.rc_up);
    // Refused for now: no event followed and nothing was left held; the failed pair closes as usual.
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(both_released());
    ::close(fd);
}

}  // namespace
