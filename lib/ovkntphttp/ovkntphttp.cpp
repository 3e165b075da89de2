// The HTTP transport: socket objects with the shared TLS contexts, and the sends, HTTP reads, TLS
// detection and handshakes of its sessions, each guarded by its time-out.
#include "ovkntphttp/ovkntphttp.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkresolver/ovkresolver.h"
#include "ovksockhttp/ovksockhttp.h"

namespace ovkcppnet {

namespace http = boost::beast::http;

ovkntp* ovkntphttp_create(std::uint32_t iocp_size) {
    try {
        return new (std::nothrow) ovkntphttp(iocp_size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

// A context of the given method speaking TLS 1.2 or 1.3 (servers that offer only 1.3 are common), without
// compression.
std::unique_ptr<boost::asio::ssl::context> _make_context(boost::asio::ssl::context::method method) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(method);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->set_options(SSL_OP_NO_COMPRESSION);
    // A client verifies from the start, whatever init later manages to add.
    if (method == boost::asio::ssl::context::tls_client) ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
}

}  // namespace

ovkntphttp::ovkntphttp(std::uint32_t iocp_size)
    : ovkntp(iocp_size),
      m_client_sslctx(_make_context(boost::asio::ssl::context::tls_client)),
      m_server_sslctx(_make_context(boost::asio::ssl::context::tls_server)) {}

ovkntphttp::~ovkntphttp() {
    stop();
}

int ovkntphttp::init() {
    // Without material only TLS fails (the client context verifies from its construction on): plain
    // HTTP still works.
    if (init_ssl_ca_bundle() != 0) OVK_LOG("this->init_ssl_ca_bundle failed");
    if (init_server_ssl_certs() != 0) OVK_LOG("this->init_server_ssl_certs failed");
    if (init_client_sslctx(*m_client_sslctx) != 0) OVK_LOG("this->init_client_sslctx failed");
    if (init_server_sslctx(*m_server_sslctx) != 0) OVK_LOG("this->init_server_sslctx failed");
    return 0;
}

int ovkntphttp::listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
                       int addrmode) {
    if (addrmode != 1 && addrmode != 2) {
        OVK_LOG("unknown addrmode '%d'", addrmode);
        return -1;
    }
    return ovkntp::listen(ipaddrs, ports, addrmode);
}

int ovkntphttp::async_accept(std::uint32_t, std::uint32_t) {
    OVK_LOG("unsupport the method");
    return -1;
}

std::shared_ptr<ovksock> ovkntphttp::_make_sock(boost::asio::io_context& ioc, int role, int kind) {
    try {
        auto& ctx = role == nrNetworkRoleWithClient ? *m_client_sslctx : *m_server_sslctx;
        auto sock = std::make_shared<ovksockhttp>(ioc, ctx);
        sock->is_ssl = role == nrNetworkRoleWithClient ? static_cast<std::uint32_t>(kind) : 2;
        return sock;
    } catch (const std::exception&) {
        OVK_LOG("new(nothrow) ovksockhttp failed");
        return nullptr;
    }
}

int ovkntphttp::_prepare_connect(ovksession*, ovksock* sock) {
    SSL* ssl = static_cast<ovksockhttp*>(sock)->http().native_handle();
    std::string host = sock->remote_ipaddr;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (ovkcppbase::ovkresolver::numeric(host)) {
        // An address literal is checked against the certificate's IP entries and is never sent as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            OVK_LOG("X509_VERIFY_PARAM_set1_ip_asc '%s' failed", host.c_str());
            return -1;
        }
        return 0;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        const unsigned long e = ERR_get_error();
        OVK_LOG("SSL_set_tlsext_host_name '%s' failed <%d: %s>", host.c_str(), static_cast<int>(e),
                ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "");
        return -1;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
        OVK_LOG("SSL_set1_host '%s' failed", host.c_str());
        return -1;
    }
    return 0;
}

std::shared_ptr<ovksockhttp> ovkntphttp::_begin(ovksession* session, int na, std::uint64_t& stamp) {
    const auto* sock = static_cast<ovksockhttp*>(session->sock());
    if (sock != nullptr && !sock->has_parsers()) {
        OVK_LOG("invalid parameter[session %p has no socket]", static_cast<void*>(session));
        return nullptr;
    }
    return _begin_operation<ovksockhttp>(session, na, stamp);
}

// --- Sends. ---

int ovkntphttp::async_send(ovksession* session, const unsigned char* buf, std::uint32_t, std::uint32_t buflen,
                           std::uint32_t timeout) {
    std::uint64_t stamp = 0;
    const auto sock = _begin(session, naNetworkActionWithSend, stamp);
    if (!sock) return -1;
    session->send_timeout = timeout;
    const unsigned char* data = buf;
    std::size_t length = buflen;
    if (session->sending_data_mark.load() == 1) {
        // A head send takes what was composed in the socket's read buffer of the other direction.
        const ovkreadbuffer& b =
            session->nr == nrNetworkRoleWithClient ? sock->request_buffer() : sock->response_buffer();
        data = static_cast<const unsigned char*>(b.data().data());
        length = std::min<std::size_t>(buflen, b.size());
    }
    return _launch(session, sock, naNetworkActionWithSend, stamp, timeout, buflen, true,
                   [this, session, sock, data, length, buflen, stamp](bool cancelled) {
                       auto done =
                           guard_operation(session, [this, session, sock, stamp, buflen](
                                                        const boost::system::error_code& ec, std::size_t) {
                               _sended(session, sock.get(), stamp, buflen, ec);
                           });
                       if (cancelled) return done(aborted_ec, 0);
                       const auto bytes = boost::asio::buffer(data, length);
                       if (sock->is_ssl == 1) {
                           boost::asio::async_write(sock->http(), bytes, std::move(done));
                       } else {
                           boost::asio::async_write(sock->http().next_layer(), bytes, std::move(done));
                       }
                   });
}

void ovkntphttp::_sended(ovksession* session, ovksockhttp* sock, std::uint64_t stamp, std::uint32_t buflen,
                         const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithSend, stamp);
    if (ec) {
        OVK_LOG("async_write '%u' len failed with <%d: %s>", buflen, ec.value(), ec.message().c_str());
        _fail_send(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithSend);
}

// --- Receives. ---

struct ovkntphttp::_read_plan {
    enum class kind { head, whole, some };
    enum class parser { request, response, file };
    kind what = kind::head;
    parser into = parser::response;
    // The body window handed to a buffer-body parser; null for a head read or a read into a file.
    unsigned char* buf = nullptr;
    std::uint32_t bufsize = 0;
    std::uint32_t timeout = 0;

    // The read buffer the plan's parser reads from.
    ovkreadbuffer& buffer_of(ovksockhttp& sock) const {
        return into == parser::request ? sock.request_buffer() : sock.response_buffer();
    }
};

int ovkntphttp::async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                           std::uint32_t recvlen, std::uint32_t timeout) {
    return _start_recv(session, buf, bufsize, recvlen, timeout, false);
}

int ovkntphttp::async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                                std::uint32_t minlen, std::uint32_t timeout) {
    return _start_recv(session, buf, bufsize, minlen, timeout, true);
}

int ovkntphttp::_prepare_head(ovksession* session, ovksockhttp* sock) {
    if (session->user_values[2].load() == 2) {
        // The detection found plain text: the bytes it read wait in the request buffer for this parser.
        session->user_values[2].store(0);
        return 0;
    }
    if (session->nr == nrNetworkRoleWithServer) {
        if (sock->reset_request() != 0) {
            OVK_LOG("((ovksockhttp *)session->sock())->reset_request failed");
            return -1;
        }
    } else if (sock->reset_response() != 0) {
        OVK_LOG("((ovksockhttp *)session->sock())->reset_response failed");
        return -1;
    }
    return 0;
}

int ovkntphttp::_start_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                            std::uint32_t count, std::uint32_t timeout, bool some) {
    std::uint64_t stamp = 0;
    const auto sock = _begin(session, naNetworkActionWithReceive, stamp);
    if (!sock) return -1;
    // The continuation of a download was counted with its first read and keeps its parser.
    const bool continuing = sock->is_file_body && session->is_recving_more;
    // Renewed only after the flag is ours, so a refused receive never disturbs a pending one's parser.
    if (session->recving_data_mark == 1 && !continuing && _prepare_head(session, sock.get()) != 0) {
        session->test_set_async_flag(naNetworkActionWithReceive, stamp, 0);
        return -1;
    }
    _read_plan plan;
    plan.timeout = timeout;
    const bool server = session->nr == nrNetworkRoleWithServer;
    if (sock->is_file_body) {
        // A body into a file goes on read by read, each under its own time-out, however large it is.
        plan.into = _read_plan::parser::file;
        plan.what = session->recving_data_mark == 1 ? _read_plan::kind::head : _read_plan::kind::some;
    } else {
        plan.into = server ? _read_plan::parser::request : _read_plan::parser::response;
        if (session->recving_data_mark == 1) {
            plan.what = _read_plan::kind::head;
        } else {
            plan.what = some ? _read_plan::kind::some : _read_plan::kind::whole;
            plan.buf = buf;
            plan.bufsize = bufsize;
        }
    }
    session->recv_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithReceive, stamp, timeout, count, !continuing,
                   [this, session, sock, stamp, plan](bool cancelled) {
                       if (cancelled) return _received(session, sock.get(), stamp, plan, 0, aborted_ec);
                       _read(session, sock, stamp, plan);
                   });
}

namespace {

// The room of the read buffer while a body is read: what one read may take from the socket.
constexpr std::size_t body_read_size = 65536;

// Starts the read of a plan on the given layer of the stream.
template <class Stream, class Parser, class Done>
void _read_on(Stream& stream, ovkreadbuffer& buffer, Parser& parser, int what, Done&& done) {
    if (what == 0) {
        parser.eager(false);
        http::async_read_header(stream, buffer, parser, std::forward<Done>(done));
    } else if (what == 1) {
        parser.eager(true);
        http::async_read(stream, buffer, parser, std::forward<Done>(done));
    } else {
        http::async_read_some(stream, buffer, parser, std::forward<Done>(done));
    }
}

template <class Parser, class Done>
void _read_layer(ovksockhttp& sock, ovkreadbuffer& buffer, Parser& parser, int what, Done&& done) {
    if (sock.is_ssl == 1) {
        _read_on(sock.http(), buffer, parser, what, std::forward<Done>(done));
    } else {
        _read_on(sock.http().next_layer(), buffer, parser, what, std::forward<Done>(done));
    }
}

// Points a buffer-body parser's body at the caller's window.
template <class Parser>
void _point_body(Parser& parser, unsigned char* buf, std::uint32_t bufsize) {
    auto& body = parser.get().body();
    body.data = buf;
    body.size = bufsize;
    body.more = true;
}

}  // namespace

void ovkntphttp::_read(ovksession* session, const std::shared_ptr<ovksockhttp>& sock, std::uint64_t stamp,
                       const _read_plan& plan) {
    auto done = guard_operation(
        session, [this, session, sock, stamp, plan](const boost::system::error_code& ec, std::size_t n) {
            // An interim answer only announces the final one: the same read goes on for that, unless the
            // time-out has ended it meanwhile.
            if (!ec && _interim_answer(sock.get(), plan) &&
                session->async_flag(naNetworkActionWithReceive) == stamp) {
                if (sock->skip_interim_response() == 0) return _read(session, sock, stamp, plan);
                OVK_LOG("((ovksockhttp *)session->sock())->skip_interim_response failed");
                return _received(session, sock.get(), stamp, plan, n, boost::asio::error::no_memory);
            }
            _received(session, sock.get(), stamp, plan, n, ec);
        });
    const int what = static_cast<int>(plan.what);
    if (plan.what != _read_plan::kind::head) {
        // Beast reads into whatever room its buffer has; a buffer left at the head's size would make a body
        // arrive a few hundred bytes per read.
        ovkreadbuffer& b = plan.buffer_of(*sock);
        if (b.capacity() < body_read_size) b.reserve(body_read_size);
    }
    switch (plan.into) {
        case _read_plan::parser::file:
            _read_layer(*sock, sock->response_buffer(), sock->response_file_body(), what, std::move(done));
            break;
        case _read_plan::parser::request:
            if (plan.what != _read_plan::kind::head)
                _point_body(sock->request_parser(), plan.buf, plan.bufsize);
            _read_layer(*sock, sock->request_buffer(), sock->request_parser(), what, std::move(done));
            break;
        case _read_plan::parser::response:
            if (plan.what != _read_plan::kind::head)
                _point_body(sock->response_parser(), plan.buf, plan.bufsize);
            _read_layer(*sock, sock->response_buffer(), sock->response_parser(), what, std::move(done));
            break;
    }
}

bool ovkntphttp::_interim_answer(ovksockhttp* sock, const _read_plan& plan) {
    if (plan.into == _read_plan::parser::request) return false;
    const bool file = plan.into == _read_plan::parser::file;
    const bool header_done =
        file ? sock->response_file_body().is_header_done() : sock->response_parser().is_header_done();
    if (!header_done) return false;
    const unsigned status =
        file ? sock->response_file_body().get().result_int() : sock->response_parser().get().result_int();
    // 101 is final: the connection then speaks another protocol.
    return status >= 100 && status <= 199 && status != 101;
}

namespace {

// The transfer codings of an answer's head that this client cannot take off, as the reason to fail:
// the request asks for none, and only one final "chunked" is undone by the parser. Empty when the body
// arrives as sent.
template <class Parser>
std::string _refused_coding(const Parser& parser) {
    const auto& fields = parser.get();
    const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last) return {};
    unsigned chunked = 0;
    for (auto f = first; f != last; ++f) {
        std::string_view list = f->value();
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string_view coding = list.substr(0, comma);
            list.remove_prefix(std::min(list.size(), comma + 1));
            coding.remove_prefix(std::min(coding.size(), coding.find_first_not_of(" \t")));
            coding.remove_suffix(coding.size() - std::min(coding.size(), coding.find_last_not_of(" \t") + 1));
            if (coding.empty()) continue;
            if (!boost::beast::iequals(coding, "chunked")) {
                return "transfer coding '" + std::string(coding) + "' is not supported";
            }
            ++chunked;
        }
    }
    if (chunked > 1) return "transfer coding 'chunked' applied more than once";
    // What the parser took for the framing must be what was checked here.
    if (!parser.chunked()) return "transfer coding '" + std::string(first->value()) + "' is not supported";
    return {};
}

// Body bytes a read put into the caller's window (not the chunk framing it consumed).
std::uint32_t _body_bytes(ovksockhttp* sock, bool request, std::uint32_t bufsize) {
    const std::size_t left =
        request ? sock->request_parser().get().body().size : sock->response_parser().get().body().size;
    return bufsize - static_cast<std::uint32_t>(std::min<std::size_t>(left, bufsize));
}

}  // namespace

void ovkntphttp::_received(ovksession* session, ovksockhttp* sock, std::uint64_t stamp,
                           const _read_plan& plan, std::size_t received,
                           const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithReceive, stamp);
    bool failed = false;
    boost::system::error_code error = ec;
    if (error == http::error::buffer_overflow) {
        // Only the read buffer's limit on a framing piece that has not ended overflows it.
        error = plan.buffer_of(*sock).waiting_error();
    }
    if (error && error != http::error::need_buffer) {
        OVK_LOG("async_receive failed with <%d: %s>", error.value(), error.message().c_str());
        failed = true;
    } else if (_coding_refused(session, sock, plan)) {
        failed = true;
    } else {
        std::uint32_t length = static_cast<std::uint32_t>(received);
        if (plan.buf != nullptr)
            length = _body_bytes(sock, plan.into == _read_plan::parser::request, plan.bufsize);
        if (plan.into == _read_plan::parser::file) {
            // The file holds exactly the body bytes written so far: the total of every read; none after a
            // head.
            boost::system::error_code pec;
            const std::uint64_t pos = sock->response_file_body().get().body().file().pos(pec);
            if (plan.what == _read_plan::kind::head) {
                session->recv_bodylen = 0;
            } else {
                session->recv_bodylen =
                    pec ? session->recv_bodylen + length : static_cast<std::uint32_t>(pos);
            }
            session->is_recving_more = false;
            const file_read read = _file_received(session, sock, plan);
            if (read == file_read::goes_on) return;
            // This read's own outcome: an error the session had already (a failed send) is not its.
            failed = read == file_read::failed;
        } else if (session->is_recving_more) {
            session->recv_bodylen += length;
            session->is_recving_more = false;
        } else {
            session->recv_bodylen = length;
        }
    }
    if (failed) {
        // A read into a file may have failed at the file rather than at the connection.
        if (plan.into == _read_plan::parser::file) {
            const std::string& write_failure = sock->response_file_body().get().body().file().write_failure();
            if (!write_failure.empty()) session->set_error(-1, write_failure);
        }
        _fail_operation(session, sock, error);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithReceive);
}

bool ovkntphttp::_coding_refused(ovksession* session, ovksockhttp* sock, const _read_plan& plan) {
    std::string reason;
    if (plan.into == _read_plan::parser::file && sock->response_file_body().is_header_done()) {
        reason = _refused_coding(sock->response_file_body());
    } else if (plan.into == _read_plan::parser::response && sock->response_parser().is_header_done()) {
        reason = _refused_coding(sock->response_parser());
    }
    if (reason.empty()) return false;
    OVK_LOG("%s", reason.c_str());
    session->set_error(-1, reason);
    return true;
}

bool ovkntphttp::is_redirection(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ovkntphttp::file_read ovkntphttp::_file_received(ovksession* session, ovksockhttp* sock,
                                                 const _read_plan& plan) {
    auto& parser = sock->response_file_body();
    // The number as received: the library names only the statuses it knows.
    const unsigned status = parser.is_header_done() ? parser.get().result_int() : 200;
    if (is_redirection(status)) return file_read::done;
    if (status == 200) {
        // After a head its reader decides what becomes of the body.
        if (parser.is_done() || plan.what == _read_plan::kind::head) return file_read::done;
        // The rest of the body goes on into the file; the last read posts the event.
        session->is_recving_more = true;
        if (async_recv_some(session, nullptr, 0, 1, plan.timeout) == 0) return file_read::goes_on;
        OVK_LOG("this->async_recv_some failed");
        session->is_recving_more = false;
        session->fail();
        return file_read::failed;
    }
    OVK_LOG("http response failed with return code '%u'", status);
    session->set_error(-1, "http response failed with return code '" + std::to_string(status) + "'");
    return file_read::failed;
}

// --- TLS detection and handshakes. ---

int ovkntphttp::async_detect_ssl(ovksession* session, std::uint32_t timeout) {
    std::uint64_t stamp = 0;
    const auto sock = _begin(session, naNetworkActionWithDetectSsl, stamp);
    if (!sock) return -1;
    session->recv_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithDetectSsl, stamp, timeout, 0, true,
                   [this, session, sock, stamp, timeout](bool cancelled) {
                       auto done =
                           guard_operation(session, [this, session, sock, stamp, timeout](
                                                        const boost::system::error_code& ec, bool is_tls) {
                               _ssl_detected(session, sock.get(), stamp, timeout, is_tls, ec);
                           });
                       if (cancelled) return done(aborted_ec, false);
                       // The bytes looked at stay in the request buffer for the handshake or the parser.
                       boost::beast::async_detect_ssl(sock->http().next_layer(), sock->request_buffer(),
                                                      std::move(done));
                   });
}

void ovkntphttp::_ssl_detected(ovksession* session, ovksockhttp* sock, std::uint64_t stamp,
                               std::uint32_t timeout, bool is_tls, const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithDetectSsl, stamp);
    if (ec) {
        OVK_LOG("async_detect_ssl with timeout '%u' seconds failed <%d: %s>", timeout, ec.value(),
                ec.message().c_str());
        _fail_operation(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    } else {
        session->user_values[2].store(is_tls ? 1 : 2);
    }
    _post_event(session, naNetworkActionWithDetectSsl);
}

int ovkntphttp::async_handshake(ovksession* session, std::uint32_t timeout) {
    std::uint64_t stamp = 0;
    const auto sock = _begin(session, naNetworkActionWithHandshake, stamp);
    if (!sock) return -1;
    const bool client = session->nr == nrNetworkRoleWithClient;
    return _launch(
        session, sock, naNetworkActionWithHandshake, stamp, timeout, 0, true,
        [this, session, sock, stamp, client](bool cancelled) {
            auto done =
                guard_operation(session, [this, session, sock, stamp](const boost::system::error_code& ec) {
                    _handshaked(session, sock.get(), stamp, ec);
                });
            if (cancelled) return done(aborted_ec);
            if (client) {
                sock->http().async_handshake(boost::asio::ssl::stream_base::client, std::move(done));
                return;
            }
            // The server side starts with what the detection has read already. (Beast's
            // constraint on this overload checks the one-argument signature, so the handler
            // takes either.)
            sock->http().async_handshake(
                boost::asio::ssl::stream_base::server, sock->request_buffer().data(),
                [sock, done = std::move(done)](const boost::system::error_code& ec, auto... used) mutable {
                    sock->request_buffer().consume((std::size_t{0} + ... + used));
                    done(ec);
                });
        });
}

void ovkntphttp::_handshaked(ovksession* session, ovksockhttp* sock, std::uint64_t stamp,
                             const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithHandshake, stamp);
    if (ec) {
        OVK_LOG("async_handshake failed with <%d: %s>", ec.value(), ec.message().c_str());
        const long verified = SSL_get_verify_result(sock->http().native_handle());
        if (session->nr == nrNetworkRoleWithClient && verified != X509_V_OK) {
            // The caller learns why the server was not trusted.
            session->set_error(
                -1, std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
        } else {
            session->set_error(-1, ec.message());
        }
        _fail_operation(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    } else {
        sock->is_ssl = 1;
    }
    _post_event(session, naNetworkActionWithHandshake);
}

}  // namespace ovkcppnet
