// The HTTP socket object: its stream, endpoint texts, cancel, and the parsers and read buffers.
#include "ovksockhttp/ovksockhttp.h"

#include <limits>
#include <new>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppnet {

ovksockhttp::ovksockhttp(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx)
    : ovksock(ioc), m_tcpssl_stream(std::make_unique<tcpssl_stream>(ioc, ctx)) {}

// The socket goes first, then release_parsers drops the parsers before the read buffers they hold
// references to.
ovksockhttp::~ovksockhttp() {
    _close_socket();
    release_parsers();
}

boost::asio::ip::tcp::socket& ovksockhttp::lowest_layer() {
    return boost::beast::get_lowest_layer(*m_tcpssl_stream).socket();
}

namespace {

// The texts of the endpoint reads: [local][step] for a TLS session and for a plain one.
struct _endpoint_texts {
    const char* read;
    const char* address;
    const char* port;
};

// Index 0 holds the remote endpoint's texts and index 1 the local endpoint's, matching the index
// chosen in _read_endpoint.
const _endpoint_texts tls_texts[2] = {
    {"boost::beast::get_lowest_layer(m_tcpssl_stream).socket().remote_endpoint failed with <%d: %s>",
     "boost::beast::get_lowest_layer(m_tcpssl_stream).socket().remote_endpoint.address().to_stringg failed "
     "with "
     "<%d: %s>",
     "boost::beast::get_lowest_layer(m_tcpssl_stream).socket().remote_endpoint.port() failed with <%d: %s>"},
    {"boost::beast::get_lowest_layer(m_tcpssl_stream).socket().local_endpoint failed <%d: %s>",
     "boost::beast::get_lowest_layer(m_tcpssl_stream).socket().local_endpoint().address().to_string failed "
     "<%d: %s>",
     "boost::beast::get_lowest_layer(m_tcpssl_stream).socket().local_endpoint(ec1).port() failed <%d: %s>"},
};

const _endpoint_texts plain_texts[2] = {
    {"m_tcpssl_stream.next_layer().socket().remote_endpoint failed with <%d: %s>",
     "m_tcpssl_stream.next_layer().socket().remote_endpoint.address().to_string failed with <%d: %s>",
     "m_tcpssl_stream.next_layer().socket().remote_endpoint.port() failed with <%d: %s>"},
    {"m_tcpssl_stream.next_layer().socket().local_endpoint failed <%d: %s>",
     "m_tcpssl_stream.next_layer().socket().local_endpoint(ec1).address().to_string failed <%d: %s>",
     "m_tcpssl_stream.next_layer().socket().local_endpoint(ec1).port() failed <%d: %s>"},
};

}  // namespace

int ovksockhttp::_read_endpoint(bool local) {
    // is_ssl equal to 1 picks the TLS texts and any other value the plain ones; local picks index
    // 1.
    const _endpoint_texts& texts = (is_ssl == 1 ? tls_texts : plain_texts)[local ? 1 : 0];
    boost::asio::ip::tcp::socket& s = lowest_layer();
    boost::system::error_code ec_read;
    boost::system::error_code ec_address;
    boost::system::error_code ec_port;
    // The endpoint is read twice, once for the address and once more for the port, each with its
    // own error code. Only the first failure in the order read, address, port is logged.
    const auto ep = local ? s.local_endpoint(ec_read) : s.remote_endpoint(ec_read);
    std::string text = ep.address().to_string(ec_address);
    const auto again = local ? s.local_endpoint(ec_port) : s.remote_endpoint(ec_port);
    const char* format = nullptr;
    boost::system::error_code ec;
    if (ec_read) {
        format = texts.read;
        ec = ec_read;
    } else if (ec_address) {
        format = texts.address;
        ec = ec_address;
    } else if (ec_port) {
        format = texts.port;
        ec = ec_port;
    }
    if (format != nullptr) {
        // The texts are the fixed literals above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        OVK_LOG(format, ec.value(), ec.message().c_str());
#pragma GCC diagnostic pop
        // On failure the stored address and port keep whatever they held before.
        return -1;
    }
    if (local) {
        local_ipaddr = std::move(text);
        // The port is taken from the second read (again), the same read whose error ec_port was
        // checked above.
        local_port.store(again.port());
    } else {
        remote_ipaddr = std::move(text);
        remote_port.store(again.port());
    }
    return 0;
}

int ovksockhttp::init_local_endpoint() {
    return _read_endpoint(true);
}

int ovksockhttp::init_remote_endpoint() {
    return _read_endpoint(false);
}

bool ovksockhttp::_cancel_stream() {
    boost::system::error_code ec;
    // Cancels pending asynchronous operations on the TCP socket beneath the TLS layer; they
    // complete with operation_aborted.
    lowest_layer().cancel(ec);
    if (ec) {
        OVK_LOG("boost::beast::get_lowest_layer(m_tcpssl_stream).socket().cancel failed <%d: %s>", ec.value(),
                ec.message().c_str());
        return false;
    }
    return true;
}

int ovksockhttp::init() {
    if (reset_request() != 0) {
        OVK_LOG("this->reset_request failed");
        // Either failure drops every parser and buffer, so init never leaves a half-built set
        // behind.
        release_parsers();
        return -1;
    }
    if (reset_response() != 0) {
        OVK_LOG("this->reset_response failed");
        release_parsers();
        return -1;
    }
    return 0;
}

int ovksockhttp::reset_request() {
    // The old parser goes before its buffer, because it holds a reference to that buffer and must
    // not outlive it.
    m_request_parser.reset();
    m_request_buffer.reset();
    // The buffer first: the parser measures what it takes through it.
    m_request_buffer.reset(new (std::nothrow) ovkreadbuffer(head_limit));
    if (!m_request_buffer) {
        OVK_LOG("new(nothrow) boost::beast::flat_buffer failed");
        return -1;
    }
    m_request_parser.reset(new (std::nothrow) request_parser_type(head_limit, *m_request_buffer));
    if (!m_request_parser) {
        OVK_LOG("new(nothrow) boost::beast::http::request_parser<boost::beast::http::string_body> failed");
        return -1;
    }
    // A buffer_body parser stores no body itself, so the request body is unbounded here and each
    // read is bounded by the caller's buffer.
    m_request_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    return 0;
}

int ovksockhttp::reset_response() {
    // Both response parsers reference the response buffer, so they are released before it.
    m_response_file_parser.reset();
    m_response_parser.reset();
    m_response_buffer.reset();
    m_response_buffer.reset(new (std::nothrow) ovkreadbuffer(head_limit));
    if (!m_response_buffer) {
        OVK_LOG("new(nothrow) boost::beast::flat_buffer failed");
        return -1;
    }
    return _new_response_parsers();
}

int ovksockhttp::skip_interim_response() {
    // An interim answer has no body: nothing was written into the file.
    ovkbodyfile file;
    // The open file is moved out before _new_response_parsers destroys the old file parser, which
    // would otherwise close it with the parser.
    if (m_response_file_parser) file = std::move(m_response_file_parser->get().body().file());
    if (_new_response_parsers() != 0) return -1;
    if (!file.is_open()) return 0;
    boost::system::error_code ec;
    // Hands the kept file to the new file parser's body, so the final answer is written to the
    // same file.
    m_response_file_parser->get().body().reset(std::move(file), ec);
    if (ec) {
        OVK_LOG("response_file_body().get().body().reset failed <%d: %s>", ec.value(), ec.message().c_str());
        return -1;
    }
    return 0;
}

int ovksockhttp::_new_response_parsers() {
    // Each pointer is reset before its replacement is made; a failed allocation leaves that member
    // null.
    m_response_file_parser.reset();
    m_response_parser.reset();
    m_response_file_parser.reset(new (std::nothrow)
                                     file_response_parser_type(head_limit, *m_response_buffer));
    if (!m_response_file_parser) {
        OVK_LOG("new(nothrow) boost::beast::http::response_parser<boost::beast::http::file_body> failed");
        return -1;
    }
    // boost::none lifts Beast's body limit, so an answer of any size goes straight into the file.
    m_response_file_parser->body_limit(boost::none);
    // Both response parsers measure through the same response buffer, which this call does not
    // replace.
    m_response_parser.reset(new (std::nothrow) response_parser_type(head_limit, *m_response_buffer));
    if (!m_response_parser) {
        OVK_LOG("new(nothrow) boost::beast::http::response_parser<boost::beast::http::string_body> failed");
        return -1;
    }
    m_response_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    return 0;
}

// Parsers first, buffers last, since each parser holds a reference into a buffer.
void ovksockhttp::release_parsers() {
    m_request_parser.reset();
    m_response_file_parser.reset();
    m_response_parser.reset();
    m_request_buffer.reset();
    m_response_buffer.reset();
}

}  // namespace ovkcppnet
