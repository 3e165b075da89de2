// Follows the byte stream a client sends to the proxy: gathers each request head (over as many reads as
// it takes), finds where the request's body ends, and says where every request wants to go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovkproduct {

class proxy_request_reader {
public:
    // Longest request head accepted; a longer one is answered with 431.
    static constexpr std::size_t head_limit = 8192;

    enum class kind {
        need_more,  // all input taken into a head that is not complete yet
        head,       // a complete head: head, host, port, connect and upgrade are set
        body,       // input bytes that belong to the current request's body
        tunnel,     // input bytes after a CONNECT or upgrade head: opaque from here on
        error,      // the stream is not HTTP the proxy can route: answer status, then close
    };

    struct result {
        kind what = kind::need_more;
        // Bytes of the input this result accounts for; the caller passes the rest again.
        std::size_t consumed = 0;
        // The head to forward (Proxy-Authorization removed), for kind::head.
        std::string head;
        std::string method;
        std::string host;
        std::uint16_t port = 0;
        bool connect = false;
        // The request switches protocols (Upgrade): the stream becomes opaque after it.
        bool upgrade = false;
        // HTTP status to answer with, for kind::error: 400 or 431.
        int status = 0;
    };

    // Takes the next input bytes and reports the first thing they complete.
    result next(const unsigned char* data, std::size_t len);
    // True once the stream has become opaque (after CONNECT or an upgrade).
    bool tunnelling() const { return m_state == state::tunnel; }

    // Splits an authority "host", "host:port", "[v6]" or "[v6]:port"; false when it names no usable
    // host or port. The port stays default_port when the authority gives none.
    static bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host,
                                std::uint16_t& port);
    // The complete answer the proxy sends for a request it cannot route: status line, Content-Type,
    // Content-Length, Connection: close and a one-line body.
    static std::string error_response(int status);

private:
    enum class state { head, body_length, body_chunked, tunnel };
    enum class chunk { size, ext, size_lf, data, data_cr, data_lf, trailer_start, trailer_line, final_lf };

    result _take_head(const unsigned char* data, std::size_t len);
    result _route(std::size_t consumed);
    std::size_t _take_chunked(const unsigned char* data, std::size_t len);
    static std::string _strip_proxy_authorization(std::string_view head);

    state m_state = state::head;
    std::string m_head;
    std::uint64_t m_remaining = 0;
    chunk m_chunk = chunk::size;
    bool m_chunk_size_seen = false;
};

}  // namespace ovkproduct
