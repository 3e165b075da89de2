// Modules that drive the HTTP transport in the framework tests.
#include "http_test_modules.h"

#include <boost/asio/buffer.hpp>
#include <future>
#include <map>
#include <mutex>
#include <new>

#include "ovknetsrv/ovknetsrv.h"
#include "ovkntp/ovkntp.h"
#include "ovksockhttp/ovksockhttp.h"

namespace nettest {

using namespace ovkcppnet;

namespace {

// Guards g_results, which maps a request target to the result of the fetch waiting on it. The
// framework creates the client module, so the module finds its result through the session's
// request_target, and an entry exists only between fetch's insert and erase.
std::mutex g_results_lock;
std::map<std::string, std::shared_ptr<fetch_result>> g_results;

// Looks up under the lock and hands out a shared_ptr, so the module keeps the result alive after
// fetch has erased the map entry. Returns null when no fetch registered this target.
std::shared_ptr<fetch_result> _result_of(const std::string& target) {
    std::lock_guard<std::mutex> lock(g_results_lock);
    auto it = g_results.find(target);
    return it == g_results.end() ? nullptr : it->second;
}

// No runtime check on the cast: the session's socket must be an ovksockhttp, as on services
// registered with http set.
ovksockhttp* _sock(ovksession* session) {
    return static_cast<ovksockhttp*>(session->sock());
}

}  // namespace

::testing::AssertionResult handshaked_without_error(const fetch_result& got) {
    // Closed is checked first, so a fetch that timed out (a default result) reads as "did not end"
    // and not as a clean zero errcode.
    if (!got.closed) return ::testing::AssertionFailure() << "the request did not end";
    if (got.errcode != 0)
        return ::testing::AssertionFailure() << "errcode " << got.errcode << ": " << got.errstr;
    if (!got.handshaked) return ::testing::AssertionFailure() << "no handshake";
    return ::testing::AssertionSuccess();
}

// The result is registered before the request is created, so the module's first event already
// finds it. The close callback fills the error fields and fulfils the promise, and fetch waits at
// most limit for that.
fetch_result fetch(const std::string& nsid, const std::string& host, std::uint16_t port,
                   const std::string& target, int kind, const char* route, const std::string& file,
                   std::chrono::seconds limit) {
    auto result = std::make_shared<fetch_result>();
    result->file = file;
    {
        std::lock_guard<std::mutex> lock(g_results_lock);
        g_results[target] = result;
    }
    // The callback holds the promise through a shared_ptr, so a close that comes after fetch gave
    // up still sets a live promise.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    ovksession* session =
        ovknetsrv::create_async_request(host, port, nsid, route, kind, target, nullptr, false, false,
                                        session_callback(), [result, closed](ovksession*, ovksession* s) {
                                            result->errcode = s->errcode.load();
                                            result->errstr = s->errstr();
                                            result->closed = true;
                                            closed->set_value();
                                        });
    fetch_result out;
    // The result is copied only when the session was created and closed in time. Otherwise out
    // keeps closed false, while the late callback and the module still write into the shared
    // result.
    if (session != nullptr && done.wait_for(limit) == std::future_status::ready) out = *result;
    std::lock_guard<std::mutex> lock(g_results_lock);
    g_results.erase(target);
    return out;
}

ovkmodule* http_client_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                                      const std::string& note, const std::string& t4) {
    // nothrow new yields null on allocation failure instead of throwing into the framework.
    return new (std::nothrow) http_client_module(btp, bsid, t2, note, t4);
}

int http_client_module::process(ovksession* session) {
    // The lookup happens once per module instance and is cached. With no fetch registered for the
    // target, every event ends with -1.
    if (!m_result) m_result = _result_of(session->request_target);
    if (!m_result) return -1;
    switch (session->na) {
        case naNetworkActionWithConnect:
            // A TLS socket shakes hands first. The handshake event then sends the request, except
            // on route_handshake_only, which stops there with 0 after marking handshaked.
            if (_sock(session)->is_ssl == 1) return btp()->ntp()->async_handshake(session);
            return _send_request(session);
        case naNetworkActionWithHandshake:
            m_result->handshaked = true;
            return bsid() == route_handshake_only ? 0 : _send_request(session);
        case naNetworkActionWithSend:
            // After the send, the download route switches the socket to a file body. The other
            // routes read the head, which reaches _received with recving_data_mark 1.
            return bsid() == route_download ? _download(session) : btp()->async_recv_head(session);
        case naNetworkActionWithReceive:
            ++m_result->receive_events;
            return bsid() == route_download ? _downloaded(session) : _received(session);
        default:
            return -1;
    }
}

int http_client_module::_download(ovksession* session) {
    ovksockhttp* sock = _sock(session);
    sock->is_file_body = true;
    auto& parser = sock->response_file_body();
    // Without a limit, the parser accepts a file body of any size.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.get().body().open(m_result->file.c_str(), boost::beast::file_mode::write, ec);
    if (ec) return -1;
    // One read: the transport goes on by itself until the whole answer is in the file.
    return btp()->async_recv_some(session, 1);
}

int http_client_module::_downloaded(ovksession* session) {
    auto& parser = _sock(session)->response_file_body();
    // Status comes from the parsed head, and recv_bodylen is taken as the byte count written to
    // the file. The file is closed before returning 0.
    m_result->status = static_cast<int>(parser.get().result_int());
    m_result->file_bytes = session->recv_bodylen;
    parser.get().body().close();
    return 0;
}

int http_client_module::_send_request(ovksession* session) {
    ovksockhttp* sock = _sock(session);
    const std::string text = "GET " + session->request_target + " HTTP/1.1\r\nHost: " + sock->remote_ipaddr +
                             ":" + std::to_string(sock->remote_port.load()) +
                             "\r\nUser-Agent: zandrel-test\r\n\r\n";
    if (bsid() == route_fetch_head_send) {
        // A head send takes its bytes from the request buffer, not from the send buffer.
        boost::beast::flat_buffer& b = sock->request_buffer();
        // prepare reserves text.size() bytes, and commit makes the copied bytes readable in the
        // request buffer.
        b.commit(boost::asio::buffer_copy(b.prepare(text.size()), boost::asio::buffer(text)));
        // No head part: the whole request is counted in send_bodylen.
        session->send_headlen = 0;
        session->send_bodylen = static_cast<std::uint32_t>(text.size());
        return btp()->async_send_head(session);
    }
    const auto n = static_cast<std::uint32_t>(text.size());
    // Both length arguments are the request size. A non-zero return ends the exchange with -1.
    if (session->set_send_body(reinterpret_cast<const unsigned char*>(text.data()), n, n) != 0) return -1;
    return btp()->async_send_body(session);
}

int http_client_module::_received(ovksession* session) {
    auto& parser = _sock(session)->response_parser();
    // Mark 1 is the head event: status and the recv_bodylen seen then are recorded. Any later
    // event appends recv_bodylen bytes, starting recv_headlen bytes into the receive buffer.
    if (session->recving_data_mark == 1) {
        m_result->status = static_cast<int>(parser.get().result_int());
        m_result->head_size = session->recv_bodylen;
    } else {
        m_result->body.append(reinterpret_cast<const char*>(session->recv_buf() + session->recv_headlen),
                              session->recv_bodylen);
        ++m_result->body_reads;
    }
    // A finished parser returns 0, which ends the exchange; otherwise another body read is
    // started.
    if (parser.is_done()) return 0;
    // Each part lands at the start of the body window again: it has been taken out above.
    return btp()->async_recv_body(session);
}

// Shared by every server module instance and incremented on each send event process receives.
std::atomic<int> http_server_module::stray_send_events{0};

ovkmodule* http_server_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                                      const std::string& note, const std::string& t4) {
    return new (std::nothrow) http_server_module(btp, bsid, t2, note, t4);
}

int http_server_module::process(ovksession* session) {
    ovkntp* ntp = btp()->ntp();
    switch (session->na) {
        case naNetworkActionWithAccept:
            return ntp->async_detect_ssl(session);
        case naNetworkActionWithDetectSsl:
            // When user_values[2] is 1 after TLS detection, the handshake comes before the head
            // read.
            if (session->user_values[2].load() == 1) return ntp->async_handshake(session);
            return btp()->async_recv_head(session);
        case naNetworkActionWithHandshake:
            return btp()->async_recv_head(session);
        case naNetworkActionWithReceive:
            // Mark 1 is the head read. Body reads carry mark 2, set by _head_received.
            return session->recving_data_mark == 1 ? _head_received(session) : _body_received(session);
        case naNetworkActionWithSend:
            // A send event ends the session with -1. _answer sends through async_send_buf, whose
            // completion should not come here.
            stray_send_events.fetch_add(1);
            return -1;
        default:
            return -1;
    }
}

int http_server_module::_head_received(ovksession* session) {
    // The TLS state is recorded at the head, for the answer line.
    m_tls = _sock(session)->is_ssl == 1;
    if (_sock(session)->request_parser().is_done()) {
        // A request with no body is answered at once. Zeroing recv_bodylen makes the answer report
        // 0 bytes and append nothing.
        session->recv_bodylen = 0;
        return _answer(session);
    }
    // The body goes in parts into consecutive windows: the first at the start, each next one after it.
    session->recving_data_mark = 2;
    // recv_headlen 0 with is_recving_more false puts the first body window at the buffer's start.
    // _body_received then sets is_recving_more, so later parts follow it.
    session->recv_headlen = 0;
    session->is_recving_more = false;
    return btp()->async_recv_some(session, 1);
}

int http_server_module::_body_received(ovksession* session) {
    if (_sock(session)->request_parser().is_done()) return _answer(session);
    session->is_recving_more = true;
    return btp()->async_recv_some(session, 1);
}

int http_server_module::_answer(ovksession* session) {
    const auto& req = _sock(session)->request_parser().get();
    // A TLS POST /echo with body "hello" gives "tls POST /echo 5\nhello", wrapped in a 200 whose
    // Content-Length is the text size. recv_bodylen here is the total over all body windows read
    // from the buffer's start.
    std::string text = std::string(m_tls ? "tls" : "plain") + " " + std::string(req.method_string()) + " " +
                       std::string(req.target()) + " " + std::to_string(session->recv_bodylen) + "\n";
    text.append(reinterpret_cast<const char*>(session->recv_buf()), session->recv_bodylen);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\nConnection: close\r\n\r\n" + text;
    const auto n = static_cast<std::uint32_t>(answer.size());
    if (session->set_send_body(reinterpret_cast<const unsigned char*>(answer.data()), n, n) != 0) return -1;
    // A buffer send: its completion stays with the framework and the session then closes.
    return btp()->async_send_buf(session);
}

}  // namespace nettest
