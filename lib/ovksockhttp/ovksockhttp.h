// The socket object of a session of the HTTP transport: one TLS-capable stream used with TLS (is_ssl 1) or
// plainly, and the HTTP parsers and read buffers through which the transport reads messages. Client
// modules build their request in the request parser's message and read the answer from a response parser.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>

#include "ovksockhttp/ovkbodyfile.h"
#include "ovksockhttp/ovkhttpparser.h"
#include "ovksockhttp/ovkreadbuffer.h"
#include "ovksocktcp/ovksock.h"

namespace ovkcppnet {

class ovksockhttp : public ovksock {
  public:
    using tcpssl_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using request_parser_type = ovkhttpparser<true, boost::beast::http::buffer_body>;
    using response_parser_type = ovkhttpparser<false, boost::beast::http::buffer_body>;
    using file_response_parser_type = ovkhttpparser<false, boost::beast::http::basic_file_body<ovkbodyfile>>;
    // The bytes a peer may send as a message's head (with its empty line), as one chunk-size line (with its
    // line end) and as a trailer's field lines, however they arrive: Beast's default head limit.
    static constexpr std::uint32_t head_limit = 8192;

    // The stream is made on ioc with ctx, the transport's shared client or server context. Throws only
    // when the stream cannot be made.
    ovksockhttp(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx);
    ~ovksockhttp() override;

    int init_local_endpoint() override;
    int init_remote_endpoint() override;
    boost::asio::ip::tcp::socket& lowest_layer() override;
    // Renews the parsers and read buffers: 0, or -1 with none left behind.
    int init() override;

    tcpssl_stream& http() { return *m_tcpssl_stream; }

    // Each renews its parser(s) and read buffer; 0 / -1 (logged), a failed member left null.
    int reset_request();
    int reset_response();
    // After an interim (1xx) answer: renews the response parsers for the final answer. The read buffer,
    // which may hold the final answer already, stays, and the file parser keeps its file. 0 / -1 (logged).
    int skip_interim_response();
    void release_parsers();

    // Valid after init. The request parser reads requests on server sessions; its message is where a
    // client module composes its request. The buffer-body response parser reads a client's answers; the
    // file-body one reads an answer of any size straight into a file (is_file_body).
    request_parser_type& request_parser() { return *m_request_parser; }
    response_parser_type& response_parser() { return *m_response_parser; }
    file_response_parser_type& response_file_body() { return *m_response_file_parser; }
    ovkreadbuffer& request_buffer() { return *m_request_buffer; }
    ovkreadbuffer& response_buffer() { return *m_response_buffer; }
    bool has_parsers() const {
        return m_request_parser && m_response_parser && m_response_file_parser && m_request_buffer &&
               m_response_buffer;
    }

  protected:
    bool _cancel_stream() override;

  private:
    int _read_endpoint(bool local);
    int _new_response_parsers();

    std::unique_ptr<tcpssl_stream> m_tcpssl_stream;
    // Before the parsers, which measure through them: they outlive the parsers.
    std::unique_ptr<ovkreadbuffer> m_request_buffer;
    std::unique_ptr<ovkreadbuffer> m_response_buffer;
    std::unique_ptr<request_parser_type> m_request_parser;
    std::unique_ptr<file_response_parser_type> m_response_file_parser;
    std::unique_ptr<response_parser_type> m_response_parser;
};

}  // namespace ovkcppnet
