// Follows the byte stream a client sends to the proxy: gathers each request head (over as many reads as
// it takes), refuses heads whose framing or target is ambiguous, finds where the request's body ends (of
// any length), and says where every request wants to go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/common.mr0103s/proxy_chunked_body.h"
#include "common/common.mr0103s/proxy_http_head.h"

namespace ovkproduct {

class proxy_request_reader {
  public:
    // Longest request head accepted; a longer one is answered with 431.
    static constexpr std::size_t head_limit = 8192;

    enum class kind {
        need_more,  // all input taken into a head that is not complete yet
        head,       // a complete head: head, host, port, connect and upgrade are set
        body,       // input bytes that belong to the current request's body
        tunnel,     // input bytes after a CONNECT head or a switch of protocols: opaque from here on
        error,      // the stream is not HTTP the proxy can route or frame: answer status, then close
    };

    struct result {
        kind what = kind::need_more;
        // Bytes of the input this result accounts for; the caller passes the rest again.
        std::size_t consumed = 0;
        // The head to forward, for kind::head: line ends as CR LF, folds joined, Proxy-Authorization
        // removed, and for an absolute-form target the target in origin form and the Host field naming
        // the target's authority.
        std::string head;
        std::string method;
        std::string host;
        std::uint16_t port = 0;
        bool connect = false;
        // The request asks to switch protocols (Upgrade). The stream stays HTTP until the origin agrees
        // (start_tunnel).
        bool upgrade = false;
        // The request may be asked again on another connection when the one it went out on ends before
        // its answer: an idempotent method (RFC 9110), no body, no switch of protocols.
        bool repeatable = false;
        // HTTP status to answer with, for kind::error: 400 or 431, and why (nothing of the request's own
        // text, which may carry a secret).
        int status = 0;
        std::string why;
    };

    // Takes the next input bytes and reports the first thing they complete.
    result next(const unsigned char* data, std::size_t len);
    // True once an upgrade request (with its body) has been read: what follows may already speak the new
    // protocol, so the caller holds it unread until the origin's answer says which it is (start_tunnel or
    // upgrade_refused); next meanwhile would read it as a request.
    bool upgrade_pending() const { return m_state == state::upgrade; }
    // The origin answered the upgrade request with 101: everything the client sends from here on is
    // opaque. Call it before the 101 reaches the client, whose next bytes may already speak the new
    // protocol.
    void start_tunnel() { m_state = state::tunnel; }
    // The origin answered the upgrade request with anything but 101: what follows is the next request.
    void upgrade_refused() { m_state = state::head; }
    // True once the stream has become opaque (after CONNECT or a switch of protocols).
    bool tunnelling() const { return m_state == state::tunnel; }
    // True while the current request's body is being read (its head has gone on, its end has not come).
    bool in_body() const { return m_state == state::body_length || m_state == state::body_chunked; }

    // Splits an authority "host", "host:port", "[v6]" or "[v6]:port"; false when it names no usable
    // host or port. The port stays default_port when the authority gives none.
    static bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host,
                                std::uint16_t& port);
    // The complete answer the proxy sends for a request it cannot route: status line, Content-Type,
    // Content-Length, Connection: close and a body of the reason phrase, with why on a line of its own
    // when given.
    static std::string error_response(int status, const std::string& why = {});

  private:
    enum class state { head, body_length, body_chunked, upgrade, tunnel, failed };

    result _take_head(const unsigned char* data, std::size_t len);
    // Checks the complete head, finds its target and the framing of its body.
    result _route(std::size_t consumed);
    // Where the request goes (r.host, r.port): CONNECT authority, absolute-form target or Host field; the
    // authority of an absolute-form target goes to authority. False when it names nowhere usable.
    bool _target(std::string_view target, result& r, std::string& authority) const;
    // How the body is framed; false when its length cannot be known for sure.
    bool _framing(bool http10);
    // The state once the current request has been read whole.
    state _after_request() const { return m_upgrade ? state::upgrade : state::head; }
    // The head to pass on, opening with start_line, with the Host field set to authority when that is not
    // empty.
    std::string _forwarded_head(std::string_view start_line, std::string_view authority) const;
    result _take_body(const unsigned char* data, std::size_t len);
    result _fail(int status, const char* why, std::size_t consumed);

    state m_state = state::head;
    proxy_http_head m_head;
    proxy_chunked_body m_chunked;
    std::uint64_t m_remaining = 0;
    // The current request asks to switch protocols.
    bool m_upgrade = false;
    int m_status = 0;
    const char* m_why = "";
};

}  // namespace ovkproduct
