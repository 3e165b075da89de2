// Follows the byte stream of responses that come back on one outgoing connection, in the order the
// requests went out: reads each status line and head, finds where each response ends (length, chunked
// coding, the origin's close, or no body at all), and says when no answer is outstanding any more and when
// the stream has become opaque. It never copies or changes the bytes: the relay passes them on as they are.
// Pure logic without locks: the caller serialises every call on one object.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>

#include "common/common.mr0103s/proxy_chunked_body.h"
#include "common/common.mr0103s/proxy_http_head.h"

namespace ovkproduct {

class proxy_response_reader {
  public:
    // Longest response head followed; a longer one is an error.
    static constexpr std::size_t head_limit = 65536;

    enum class kind {
        need_more,  // all input taken into a head that is not complete yet (or empty lines before one)
        interim,    // a complete 1xx head that does not switch protocols: the final answer is still to come
        head,       // a complete final head; complete when the response has no body
        body,       // input bytes of the current response's body; complete on its last byte
        tunnel,     // input bytes after a 101 (or a 2xx to CONNECT): opaque from here on
        error,      // not a response the proxy can follow: close the connection
        // Bytes where an answer would begin that cannot begin one: nothing was asked, the head's first
        // byte is not that of a status line, or, past a complete answer, the head does not open with a
        // status line at all. Nothing of them is an answer: the connection ends before them, as if the
        // origin had closed after its last complete answer. Every later call reports them.
        stray,
    };

    struct result {
        kind what = kind::need_more;
        // Bytes of the input this result accounts for; the caller passes the rest again.
        std::size_t consumed = 0;
        // Status code of the head, for interim and head; for an error of end_of_stream, 502 when nothing
        // of the answer had arrived yet (the proxy may still answer the browser itself), else 0.
        int status = 0;
        // This result ends the response: the request it answers is done.
        bool complete = false;
        // The response ends only when the origin closes, or the origin says it closes after it: the
        // connection carries no further answer, and the browser finds the end of a close-delimited
        // body only by the proxy closing its connection too.
        bool close = false;
        // The stream is opaque after this head (101 to an upgrade request, 2xx to CONNECT).
        bool tunnel = false;
    };

    // The relay forwarded a request on this connection: its method and whether it asked to switch
    // protocols (Upgrade). Called for each request, in the order they were sent.
    void expect(std::string_view method, bool upgrade);
    // Takes the next bytes from the origin and reports the first thing they complete.
    result next(const unsigned char* data, std::size_t len);
    // The origin ended its sending side: completes a close-delimited body (kind::body, complete);
    // need_more when no answer was outstanding; an error when an answer was missing or cut off.
    result end_of_stream();

    // Requests sent whose answer is not complete yet.
    std::size_t outstanding() const { return m_requests.size(); }
    // No answer outstanding and none in progress: the relay may send a request for another host.
    bool idle() const { return m_requests.empty() && m_state == state::head && m_head.text().empty(); }
    // True once the stream has become opaque.
    bool tunnelling() const { return m_state == state::tunnel; }
    // True once an error was reported; every later call reports it again.
    bool failed() const { return m_state == state::failed; }
    // True once stray bytes were reported.
    bool stray() const { return m_state == state::stray; }
    // Some byte of the first outstanding answer has arrived.
    bool answer_started() const { return m_answer_started; }
    // Past a complete answer, the start of the next head while it is too short to tell a status line from
    // stray bytes (a dozen bytes at most): not an answer yet, so the caller holds it back. Empty otherwise.
    std::string_view undecided() const {
        return m_state == state::head && m_opening_unproven ? std::string_view(m_head.text())
                                                            : std::string_view();
    }

  private:
    enum class state { head, body_length, body_chunked, body_close, tunnel, failed, stray };

    struct request {
        bool head = false;
        bool connect = false;
        bool upgrade = false;
    };

    result _take_head(const unsigned char* data, std::size_t len);
    // Decides what follows a complete head: no body, a body of some framing, or a tunnel.
    result _frame(std::size_t consumed);
    result _take_body(const unsigned char* data, std::size_t len);
    // The current response is complete: its request is done, the next head may follow.
    void _complete(result& r);
    result _fail(std::size_t consumed);
    result _stray(std::size_t consumed);

    std::deque<request> m_requests;
    state m_state = state::head;
    proxy_http_head m_head;
    proxy_chunked_body m_chunked;
    std::uint64_t m_remaining = 0;
    // Some byte of the answer to the first outstanding request has arrived.
    bool m_answer_started = false;
    // An answer has completed on this connection and the head after it has not yet opened with a status
    // line.
    bool m_opening_unproven = false;
};

}  // namespace ovkproduct
