// The general handlers after a failed send, through a real connection that the peer has reset once its
// answer was acknowledged, on the TCP and the HTTP transport: the send fails, yet the answer received, a
// connect that succeeded and a wake still reach the module, and the session ends at the reset, read after
// the answer as the reset it is (not as an orderly end of stream).
#include "ovkmdgeneral/ovkmdgeneral.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "ovkbtpnone/ovkbtp.h"
#include "ovkmd/ovkmd.h"
#include "ovkmd/ovkmodule.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovksession/ovksession.h"
#include "ovksockhttp/ovksockhttp.h"
#include "ovksocktcp/ovksock.h"

namespace {

using namespace ovkcppnet;
using nettest::service;
using nettest::service_options;

// Where the early send is made: in the connected callback (the connect event follows on the failed
// session), in the module's connect step with a receive right behind it, or there with a wake posted once
// it has failed (as a side waiting for its peer is woken).
enum class early_send { in_callback, then_receive, then_wake };

struct send_fail_record {
    std::mutex lock;
    early_send how = early_send::then_receive;
    // What reached the module, in order: "connect", "wake", "send", "receive <bytes>", "receive eof".
    std::vector<std::string> events;
    bool send_failed_in_callback = false;
    // The connect event has begun: the peer may reset from now on without failing the connect itself.
    bool connected = false;
};
send_fail_record g_record;

void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_record.lock);
    g_record.events.push_back(event);
}

early_send how() {
    std::lock_guard<std::mutex> lock(g_record.lock);
    return g_record.how;
}

// Waits until the peer's reset has reached the session's connection (its answer still waits unread).
bool wait_reset(ovksession* session) {
    pollfd p{session->sock()->lowest_layer().native_handle(), 0, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 10) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
    }
    return false;
}

// Starts a send of one byte on the reset connection: it fails.
int send_byte(ovksession* session) {
    static const unsigned char byte = 'x';
    if (session->set_send_body(&byte, 1, 1) != 0) return -1;
    return session->md()->btp()->async_send_body(session);
}

bool http(const ovksession* session) {
    return session->md()->btp()->name() == "ovkbtphttp";
}

// The next receive: some bytes, or on the HTTP transport an answer's head.
int receive(ovksession* session) {
    ovkbtp* const btp = session->md()->btp();
    return http(session) ? btp->async_recv_head(session) : btp->async_recv_some(session, 1);
}

// What a receive brought, as the module records it.
std::string received(ovksession* session) {
    if (session->recv_eof) return "receive eof";
    if (http(session)) {
        auto* sock = static_cast<ovksockhttp*>(session->sock());
        return "receive head " + std::to_string(sock->response_parser().get().result_int());
    }
    return "receive " +
           std::string(reinterpret_cast<const char*>(session->recv_buf() + session->recv_headlen),
                       session->recv_bodylen);
}

class send_fail_module : public ovkmodule {
  public:
    using ovkmodule::ovkmodule;
    int process(ovksession* s) override {
        switch (s->na) {
            case naNetworkActionWithConnect:
                record("connect");
                s->deliver_eof = true;
                if (how() == early_send::in_callback) return receive(s);
                if (!wait_reset(s) || send_byte(s) != 0) return -1;
                if (how() == early_send::then_wake) {
                    if (!nettest::wait_until([&] { return s->errcode.load() != 0; })) return -1;
                    ovkmd::post_counted(s, naNetworkActionWithWake);
                    return 0;
                }
                return receive(s);
            case naNetworkActionWithWake:
                record("wake");
                return receive(s);
            case naNetworkActionWithSend:
                record("send");
                return 0;
            case naNetworkActionWithReceive:
                record(received(s));
                // The answer's head, or the end, is all there is to read.
                return s->recv_eof || http(s) ? 0 : receive(s);
            default:
                return 0;
        }
    }
    void release(ovksession*) override {}
    static ovkmodule* create(ovkbtp* b, const std::string& id, const std::string& t2, const std::string& n,
                             const std::string& t4) {
        return new send_fail_module(b, id, t2, n, t4);
    }
};

// The connected callback of the in_callback case: the send fails before the connect event is handled.
void send_early(ovksession*, ovksession* session) {
    {
        std::lock_guard<std::mutex> lock(g_record.lock);
        g_record.connected = true;
    }
    if (how() != early_send::in_callback) return;
    const bool failed = wait_reset(session) && send_byte(session) == 0 &&
                        nettest::wait_until([&] { return session->errcode.load() != 0; });
    std::lock_guard<std::mutex> lock(g_record.lock);
    g_record.send_failed_in_callback = failed;
}

// The peer: takes the connection and, once the session's connect event has begun, answers, and once the
// answer is acknowledged resets it.
bool answer_then_reset(nettest::raw_listener& listener, const std::string& answer) {
    const int fd = listener.accept_one();
    if (fd < 0) return false;
    if (!nettest::wait_until([] {
            std::lock_guard<std::mutex> lock(g_record.lock);
            return g_record.connected;
        })) {
        ::close(fd);
        return false;
    }
    bool sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
    sent = sent && nettest::wait_until([&] {
               int unsent = -1;
               return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
           });
    const linger reset_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::close(fd);
    return sent;
}

TEST(OvkMdGeneral, AFailedSendEndsOnlyTheSendingDirection) {
    struct Case {
        const char* name;
        bool http;
        early_send how;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a connect whose early send failed", false, early_send::in_callback, {"connect", "receive answer"}},
        {"a receive behind a failed send", false, early_send::then_receive, {"connect", "receive answer"}},
        {"a wake after a failed send", false, early_send::then_wake, {"connect", "wake", "receive answer"}},
        {"the HTTP transport: a connect whose early send failed",
         true,
         early_send::in_callback,
         {"connect", "receive head 200"}},
        {"the HTTP transport: a receive behind a failed send",
         true,
         early_send::then_receive,
         {"connect", "receive head 200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_options o;
        o.nsid = nettest::unique_nsid("sendfail");
        o.listen = false;
        o.http = c.http;
        o.modules = {{"0x08-0x01-c", &send_fail_module::create}};
        service svc(o);
        ASSERT_TRUE(svc.started());
        {
            std::lock_guard<std::mutex> lock(g_record.lock);
            g_record.how = c.how;
            g_record.events.clear();
            g_record.send_failed_in_callback = false;
            g_record.connected = false;
        }
        nettest::raw_listener peer;
        ASSERT_NE(nullptr,
                  ovknetsrv::create_async_request("127.0.0.1", peer.port(), svc.nsid(), "0x08-0x01-c", 0, "",
                                                  nullptr, false, false, &send_early, nullptr));
        ASSERT_TRUE(
            answer_then_reset(peer, c.http ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "answer"));
        ASSERT_TRUE(nettest::wait_until([&] {
            return ovknetsrv::connections(svc.nsid(), nrNetworkRoleWithClient) == 0;
        })) << "the session never ended";
        std::lock_guard<std::mutex> lock(g_record.lock);
        if (c.how == early_send::in_callback) {
            EXPECT_TRUE(g_record.send_failed_in_callback);
        }
        // Neither the failed send's own completion nor the reset that ends the connection reaches the module;
        // everything before them does.
        EXPECT_EQ(c.events, g_record.events);
    }
}

}  // namespace
