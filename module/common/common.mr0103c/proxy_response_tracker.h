// The answers still owed on one outgoing connection of the single-level proxy, shared by its two
// sessions: the browser side says which requests it forwards, the outgoing side follows the origin's
// answers to them, and the browser side learns when none is owed any more (so that a request for another
// host may go there, or the proxy may answer on its own) and when the origin has switched protocols.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/common.mr0103c/proxy_response_reader.h"

namespace ovkcppnet {
class ovksession;
}

namespace ovkproduct {

class proxy_response_tracker {
  public:
    // Browser side, before the request's head goes to the outgoing session.
    void expect(std::string_view method, bool upgrade);
    // Browser side: true when at most `owed` answers are still owed (or being handed over), or the
    // outgoing side has ended. Otherwise waiter gets a receive event once that is so (it keeps one count
    // meanwhile), and the result is false.
    bool quiet_or_wait(ovkcppnet::ovksession* waiter, std::size_t owed = 0);
    // The origin has answered an upgrade with 101: the browser's bytes are opaque from here on.
    bool tunnelling();

    // Outgoing side, once per receive: follows the origin's bytes; false when they are not answers the
    // proxy can follow (the connection must end once they are handed over).
    bool follow(const unsigned char* data, std::size_t len);
    // Outgoing side, after what it followed has been handed over to the browser session.
    void settle();
    // Outgoing side: nothing more comes from the origin (its end of stream, or the session's close).
    void end();

  private:
    // With m_lock held: the waiter to wake now, if its wait is over; it is no longer registered then.
    ovkcppnet::ovksession* _take_waiter_if_done();
    static void _wake(ovkcppnet::ovksession* waiter);

    std::mutex m_lock;
    proxy_response_reader m_reader;
    // Answers owed as far as the browser has been handed them: the reader's count as of the last settle,
    // plus the requests expected since.
    std::size_t m_owed = 0;
    bool m_ended = false;
    ovkcppnet::ovksession* m_waiter = nullptr;
    std::size_t m_waiter_owed = 0;
};

}  // namespace ovkproduct
