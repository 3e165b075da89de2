// The answers still owed on one outgoing connection of the single-level proxy, shared by its two
// sessions: the browser side says which requests it forwards, the outgoing side follows the origin's
// answers to them, and the browser side learns when none is owed any more (so that a request for another
// host may go there, or the proxy may answer on its own) and when the origin has switched protocols.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/common.mr0103c/proxy_response_reader.h"

namespace ovkcppnet {
class ovksession;
}

namespace ovkproduct {

class proxy_response_tracker {
  public:
    // What follow makes of one receive's bytes.
    struct taken {
        // How many of them, from the first, go to the browser: the answers' bytes. What came past them
        // is dropped (stray bytes, or anything after the proxy answered itself) or held back (see
        // held_back).
        std::size_t passed = 0;
        // The connection ends once those are through: the origin sent bytes past its answers, or what the
        // proxy cannot follow, or the proxy has answered for it.
        bool last = false;
    };

    // Browser side, before the request's head goes to the outgoing session.
    void expect(std::string_view method, bool upgrade);
    // Browser side: true when at most `owed` answers are still owed (or being handed over), or the
    // outgoing side has ended. Otherwise waiter gets a wake event from the outgoing session once that
    // is so, or once that session closes, and the result is false.
    bool quiet_or_wait(ovkcppnet::ovksession* waiter, ovkcppnet::ovksession* outgoing, std::size_t owed = 0);
    // Browser side, once quiet_or_wait(owed) has said so: true when the proxy's own answer goes where the
    // next answer would begin (the answers before it are through and nothing of the next one has come);
    // from then on nothing more of the origin's reaches the browser. False when an answer is under way or
    // already through, or the outgoing side's end is the browser's: then the proxy adds nothing.
    bool take_turn(std::size_t owed);
    // The origin has answered an upgrade with 101: the browser's bytes are opaque from here on.
    bool tunnelling();
    // Browser side, once the outgoing side has ended: an answer is owed of which nothing has arrived.
    bool unanswered();
    // Browser side: requests forwarded whose answers are not complete yet.
    std::size_t outstanding();
    // Browser side, once the outgoing side has ended: how many requests, the last ones forwarded, are left
    // unanswered by an origin that answered at least one request and then sent bytes that cannot begin an
    // answer, as if it had closed after that answer; those may be asked again. 0 otherwise.
    std::size_t left_behind_stray_bytes();
    // Browser side, once the outgoing side has ended: why nothing more comes from the origin.
    std::string end_reason();
    // Browser side: the outgoing side has ended and its end is the browser's too (an answer cut off, a
    // stream that cannot be followed): the browser's connection ends with it, nothing more goes out for it.
    bool browser_ends_too();

    // Outgoing side, once per receive: follows the origin's bytes, data opening with those held back
    // last time.
    taken follow(const unsigned char* data, std::size_t len);
    // Outgoing side: the bytes follow left out at the end because they cannot be told from stray bytes yet
    // (the start of a head past a complete answer, a dozen bytes at most); they open the next receive's.
    std::string held_back();
    // Outgoing side: an end of the origin must reach the browser as it came, since the stream is opaque
    // or cannot be followed, or an answer has begun (a truncated answer must stay visible). Otherwise
    // the proxy answers for an origin that ends before its answer, and an end while nothing is owed
    // does not concern the browser.
    bool end_passes_on();
    // Outgoing side (session), after what it followed has been handed over to the browser session.
    void settle(ovkcppnet::ovksession* session);
    // Outgoing side (session): nothing more comes from the origin (its end of stream, or its close, with
    // the session's error as the reason when it has one); passes_on: that end is the browser's too.
    void end(ovkcppnet::ovksession* session, bool passes_on);

  private:
    // end_passes_on, m_lock held.
    bool _end_passes_on() const;

    std::mutex m_lock;
    proxy_response_reader m_reader;
    // Answers owed as far as the browser has been handed them: the reader's count as of the last settle,
    // plus the requests expected since.
    std::size_t m_owed = 0;
    // Answers the origin completed on this connection.
    std::size_t m_answered = 0;
    bool m_ended = false;
    bool m_end_passes_on = false;
    std::string m_end_reason;
    // The proxy has answered the browser itself: nothing more of the origin's goes there.
    bool m_sealed = false;
    // The browser side waits until no more than this many answers are owed.
    std::optional<std::size_t> m_wait_owed;
};

}  // namespace ovkproduct
