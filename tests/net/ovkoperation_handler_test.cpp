// An exception thrown inside a composed operation on an I/O thread of the pool: the operation's completion
// still runs, with the exception's text as its session's error, and the thread goes on. The exception is a
// real one: Beast's own parser (not the transport's, which bounds the trailer) throws length_error for a
// trailer field of 64 KiB from inside http::async_read, as the HTTP client's read once did.
#include "ovkntp/ovkoperation_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "net_test_support.h"
#include "ovkiocp/ovkiocp.h"
#include "ovksession/ovksession.h"

namespace {

using namespace ovkcppnet;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

const std::string k_answer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Big: " +
    std::string(65534, 'v') + "\r\n\r\n";

TEST(OvkOperationHandler, AnExceptionInsideAnOperationEndsItWithItsText) {
    nettest::init_process();
    const struct {
        const char* what;
        // The answer is in the read buffer before the read starts (the parser throws while the read starts),
        // else it arrives after (the parser throws in a later step of the read).
        bool buffered;
        // The transport is live; a muted one's completion is dropped, as every other of its handlers.
        bool live;
    } rows[] = {
        {"thrown in a later step of the read", false, true},
        {"thrown while the read starts", true, true},
        {"of a transport that has left its pool", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ovkiocp pool(1);
        ASSERT_EQ(0, pool.run());
        boost::asio::io_context peer_context;
        tcp::acceptor acceptor(peer_context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket client(pool.context(0));
        client.connect(acceptor.local_endpoint());
        tcp::socket origin(peer_context);
        acceptor.accept(origin);

        ovksession session;
        std::atomic<bool> live{r.live};
        std::atomic<int> completions{0};
        boost::system::error_code got;
        bool in_context = false;
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        if (r.buffered) {
            buffer.commit(
                boost::asio::buffer_copy(buffer.prepare(k_answer.size()), boost::asio::buffer(k_answer)));
        }
        boost::asio::post(pool.context(0), [&] {
            http::async_read(
                client, buffer, parser,
                ovkoperation_handler(&live, &session, [&](const boost::system::error_code& ec, std::size_t) {
                    got = ec;
                    // Inside its context, as every completion: the rules of its socket hold there.
                    in_context = pool.context(0).get_executor().running_in_this_thread();
                    completions.fetch_add(1);
                }));
        });
        if (!r.buffered) boost::asio::write(origin, boost::asio::buffer(k_answer));
        if (r.live) {
            ASSERT_TRUE(nettest::wait_until([&] { return completions.load() > 0; }));
        }
        // The thread serves its context on after the exception.
        std::atomic<bool> served{false};
        boost::asio::post(pool.context(0), [&] { served.store(true); });
        ASSERT_TRUE(nettest::wait_until([&] { return served.load(); }));
        if (r.live) {
            EXPECT_EQ(1, completions.load());
            EXPECT_EQ(ovkoperation_dropped_ec(), got);
            EXPECT_TRUE(in_context);
            EXPECT_EQ(-1, session.errcode.load());
            EXPECT_EQ("field value too large", session.errstr());
        } else {
            EXPECT_EQ(0, completions.load());
            EXPECT_EQ(0, session.errcode.load());
        }
        pool.stop();
    }
}

}  // namespace
