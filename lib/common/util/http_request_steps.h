// The steps of a client module that sends one GET and reads its answer (the fetch and the download): the
// switch on the session's step and the sending of the request, each module giving its own handlers and
// log texts. Log lines carry the calling module function's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>

#include "ovkdbglog/ovkdbglog.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {
class ovkbtp;
}

namespace ovkproduct {

class http_request_steps {
  public:
    http_request_steps() = delete;

    // The handler of one step, the log line of its failure, and the session's reason for it when the
    // handler gave none.
    template <class Module>
    struct step {
        int (Module::*run)(ovkcppnet::ovksession*);
        const char* failed;
        const char* reason;
    };

    // The step a module is at, kept by the module itself: each event it handles moves it on by one, and a
    // read that goes on (its event comes back to the same handler) takes that back.
    class progress {
      public:
        // The events handled so far: 0 before the first.
        std::uint32_t handled() const { return m_step; }
        // The step of the event now handled, 1 for the first.
        std::uint32_t next() { return ++m_step; }
        // The event of the read just started comes back to the step now handled.
        void stay() { --m_step; }

      private:
        std::uint32_t m_step = 0;
    };

    // Moves at on and runs the handler of its step, 1 for steps[0] and on; -1 after its failure line, or
    // after "<unknown> step '<n>'" for a step without a handler. A failure always leaves the session a
    // reason: the handler's own, else the step's. The thread that holds the session.
    template <class Module, std::size_t N>
    static int run(Module& module, ovkcppnet::ovksession* session, progress& at,
                   const std::array<step<Module>, N>& steps, const char* unknown,
                   std::source_location where = std::source_location::current()) {
        const std::uint32_t n = at.next();
        if (n < 1 || n > N) {
            OVK_LOG_AT(where, "%s step '%u'", unknown, n);
            session->set_error(-1, "unexpected event at step " + std::to_string(n));
            return -1;
        }
        const step<Module>& s = steps[n - 1];
        if ((module.*s.run)(session) == 0) return 0;
        OVK_LOG_AT(where, "%s", s.failed);
        // A reason already set stays.
        session->set_error(-1, s.reason);
        return -1;
    }

    // Sends request (the text of a GET) as the session's body, whose completion reaches the module (a buffer
    // send's would not); -1 after logging, send_failed when the send cannot start, and with the reason when
    // the request does not fit the send buffer.
    static int send(ovkcppnet::ovkbtp* btp, ovkcppnet::ovksession* session, const std::string& request,
                    const char* send_failed, std::source_location where = std::source_location::current());
};

}  // namespace ovkproduct
