// The browser-facing half of the proxy: reads what the browser sends, opens the outgoing connection
// (to the requested host in single-level mode, to the next proxy in multi-level mode), answers CONNECT
// and routing errors itself, as well as an outgoing connection that cannot be made (in either mode), and
// relays the browser's bytes to the outgoing session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/common.mr0103s/proxy_relay.h"
#include "common/common.mr0103s/proxy_request_reader.h"
#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {
class ovkbtp;
class ovksession;
}  // namespace ovkcppnet

namespace ovkproduct {

class proxy_response_tracker;

class common_mr0103s : public ovkcppnet::ovkmodule {
  public:
    common_mr0103s(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                   const std::string& note, const std::string& text4);
    ~common_mr0103s() override;

    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession* session) override;
    // Waits for nothing: routing, relaying and connecting are all started, never waited for.
    bool never_blocks() const override { return true; }

    // The outgoing session at child_index, or null once it is unlinked.
    ovkcppnet::ovksession* child(ovkcppnet::ovksession* session) const;

  private:
    // closing: the proxy's own last answer goes out, then the connection ends. discarding: the exchange is
    // abandoned mid-request; once what is owed to the browser is out, its connection is shut for sending
    // and whatever it still sends is dropped until its end, so that a browser still uploading does not
    // lose the answer to a reset. finishing: a request broke while the origin's answer to it was under way;
    // that answer goes on to its end, then the exchange is abandoned as in discarding.
    enum class phase { reading, connecting, relaying, closing, discarding, finishing };

    // The steps below return -1 (failed), 0 (stop here until the next event) or, where said, 1 (go on).
    // Moves whatever is pending on as far as the sessions let it; starts the next receive when all is done.
    int _interacting_with_peer(ovkcppnet::ovksession* session);
    // Sends the proxy's own answer to the browser once the origin's answers still owed are through; 1 once
    // it is sent.
    int _send_reply(ovkcppnet::ovksession* session);
    // What this side does after a hand-over to the outgoing session peer that did not go through (see
    // proxy_relay::hold); one that has failed is waited for while its end may still be its own.
    int _hold_for_outgoing(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer,
                           proxy_relay::outcome r);
    // The outgoing session is no longer this side's: its index and its link (the requests forwarded on it,
    // the tracker of its answers, whether the browser's end was passed to it) go.
    void _forget_outgoing();
    // Takes note that the outgoing session has ended on its own: the requests it left unanswered behind
    // stray bytes are asked again on a new connection where they may be; otherwise an answer owed of which
    // nothing came is answered 502 (after which the connection ends); with nothing owed the connection stays
    // for the next request, or ends cleanly once the browser has sent its end. A request still on its way to
    // the outgoing session (a queued head, a body not through) is abandoned: nothing more of it is handed to
    // anyone, and the browser's connection ends once it has everything owed to it.
    void _outgoing_ended(ovkcppnet::ovksession* session);
    // Has the requests left unanswered by an outgoing connection that ended at stray bytes asked again on a
    // new one, in their order and ahead of the requests that came after them; false, taking nothing, when
    // one of them may not be asked again.
    bool _ask_again(std::size_t unanswered);
    // Drops what was received and not yet handed on (a queued head, a body segment, the rest of the buffer)
    // and the requests' routes (the pending one, those asked again): none of it goes anywhere any more.
    void _drop_request(ovkcppnet::ovksession* session);
    // The finishing phase: once every answer owed is through, the outgoing connection ends and the browser's
    // goes to discarding; 1 then.
    int _finish(ovkcppnet::ovksession* session);
    // Whether the outgoing session's end is the browser's too; if so, nothing more is sent anywhere or
    // answered by the proxy, and the browser's connection waits for the close that end brings.
    bool _closed_with_outgoing(ovkcppnet::ovksession* session);
    // Drops what the browser sends after its exchange was abandoned: shuts its connection for sending once
    // the send in flight is through, then receives and drops until its end of stream.
    int _discard(ovkcppnet::ovksession* session);
    // Ends the browser's connection once the send in flight is through (the close is posted once).
    int _end_connection(ovkcppnet::ovksession* session);
    // What the next received bytes are, by mode; 1 to go on. Single-level: read as requests, each routed to
    // its target. Multi-level: passed through to the next proxy, whose connection the first byte opens.
    int _single_proxy_transfer(ovkcppnet::ovksession* session);
    int _multi_proxy_transfer(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer);
    // Bytes behind an upgrade request are held unread until the origin's answer is known; true once it
    // is (the reader then goes on as that answer says), else false with a wake to come.
    bool _upgrade_answered(ovkcppnet::ovksession* session);
    // Hands len bytes at data to the outgoing session; whole = they run to the end of the receive buffer,
    // which then goes over itself instead of a copy.
    proxy_relay::outcome _transfer_to_peer(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer,
                                           const unsigned char* data, std::uint32_t len, bool whole);
    // Starts the receive of the browser's next bytes: once they are opaque, the rest of the direction is
    // spliced to the outgoing session when the transport can, else received into the buffer.
    int _recv_next_data(ovkcppnet::ovksession* session);
    // Whether the outgoing session may take peer's bytes now: done, or failed (it is no longer this side's
    // child).
    proxy_relay::outcome _check_peer(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer) const;
    // Whether the browser's bytes still to come go on unread: every byte in multi-level mode, a tunnel in
    // single-level mode. Like every step here, on the thread that holds the browser session.
    bool _opaque() const;
    // Hands the pending request head on to the current outgoing connection, whose answer is now owed; a
    // request that may be asked again is kept while its answer may be.
    void _forward_head();
    // The pending request goes to another target: once no answer is owed on the current connection, that
    // connection ends and a new one is opened.
    int _route_elsewhere(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer);
    // Has the new outgoing session follow the answers to the requests forwarded on it.
    void _track_answers_on(ovkcppnet::ovksession* subse);
    // Opens the outgoing connection; the connected callback goes on from there. While a name is looked up
    // the browser's connection is watched, since nothing else reads from it until the connection stands.
    int _connect(ovkcppnet::ovksession* session, const std::string& host, std::uint16_t port);
    void _onconnect_callback(ovkcppnet::ovksession* session, ovkcppnet::ovksession* subse);
    // At a wake while the name is looked up: whether the browser has ended its connection (an end of
    // stream or a reset; bytes it sent first keep it in), in which case the exchange is abandoned at once:
    // the outgoing connection and its lookup go, and this side ends with it, sending nothing.
    bool _browser_left(ovkcppnet::ovksession* session);
    // The watch on the browser's connection ends: the outgoing connection's connect is through.
    void _stop_watching_browser(ovkcppnet::ovksession* session);
    // Queues an HTTP error answer to the browser, why on the line after its reason phrase (never a secret:
    // no header value, no user-info or query of a URL), after which the connection ends.
    void _answer_error(ovkcppnet::ovksession* session, int status, const std::string& why);
    // "host:port" of the outgoing connection, for error texts.
    std::string _target() const;
    // Whether the outgoing connection reached the very listener that accepted the browser.
    static bool _connected_to_own_listener(ovkcppnet::ovksession* session, ovkcppnet::ovksession* subse);
    // Passes the browser's end of stream on to the outgoing session once everything before it is sent.
    int _pass_eof(ovkcppnet::ovksession* session, ovkcppnet::ovksession* peer);

    bool single_mode;
    int child_index = -1;
    phase m_phase = phase::reading;
    proxy_request_reader m_reader;
    std::string m_target_host;
    std::uint16_t m_target_port = 0;
    bool m_connect_request = false;
    proxy_relay::receive_state m_recv;
    // Handled bytes of the receive buffer's body, and a counted segment after them not yet handed over.
    std::uint32_t m_off = 0;
    std::uint32_t m_seg = 0;
    // Bytes that go to the outgoing session before anything else (a request head).
    std::string m_outbox;
    // A request head whose target is still to be reached.
    std::optional<proxy_request_reader::result> m_route;
    // Requests to route before anything received after them: those asked again. Vectors, not deques, for
    // this one and the link's: an empty deque allocates, and every idle tunnel holds a module.
    std::vector<proxy_request_reader::result> m_queued;
    // What belongs to the current outgoing connection: made anew with each, so that nothing of one is left
    // for the next.
    struct outgoing_link {
        // The requests forwarded on it whose answers may still be owed, oldest first: each one that may be
        // asked again, or nothing for one that may not.
        std::vector<std::optional<proxy_request_reader::result>> forwarded;
        // The answers owed on it (single-level requests; none for a tunnel).
        std::shared_ptr<proxy_response_tracker> tracker;
        // The browser's end has been passed on to it.
        bool eof_passed = false;
    };
    outgoing_link m_link;
    // Bytes the proxy answers the browser with itself.
    std::string m_reply;
    // Where the connection goes once that answer is out: closing, or discarding when the browser may still
    // be sending; none for an answer after which it goes on (a tunnel's).
    std::optional<phase> m_phase_after_reply;
    bool m_close_posted = false;
    bool m_send_shut = false;
    // How many of the origin's answers may still be owed when the proxy's own answer goes out.
    std::size_t m_reply_leaves_owed = 0;
    bool m_browser_eof = false;
    // The browser's connection is watched while the outgoing connection's name is looked up; it has left
    // meanwhile.
    bool m_watching_browser = false;
    bool m_browser_left = false;
};

// Factory registered for the server-side proxy route; null when memory is short.
ovkcppnet::ovkmodule* common_mr0103s_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4);

}  // namespace ovkproduct
