// The completion handler of a transport's socket operation: runs the handler it wraps only while its
// transport's live flag is set (as ovkguarded_handler does), and is not lost to an exception. An exception
// thrown inside the operation (a library's limit, a parser, memory) unwinds past the handler unrun; the
// handler, destroyed on the way, hands itself to its thread (ovkiocp::keep_dropped), and once the exception
// is caught (by the I/O thread's loop, or at the operation's start) it runs inside its context: the
// session's error becomes the exception's text and the handler gets ovkoperation_dropped_ec, so the
// operation ends as failed and its session closes with that reason instead of waiting for a completion
// that never comes.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ovkiocp/ovkiocp.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

// The error an operation that an exception ended completes with: where its stream stood is lost (the
// session's error text is the exception's).
inline boost::system::error_code ovkoperation_dropped_ec() {
    return boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
}

template <class Handler>
class ovkoperation_handler {
  public:
    ovkoperation_handler(const std::atomic<bool>* live, ovksession* session, Handler handler)
        : m_live(live), m_session(session), m_handler(std::move(handler)) {}
    // Moved, not copied: exactly one object may complete the operation.
    ovkoperation_handler(ovkoperation_handler&& other) noexcept(std::is_nothrow_move_constructible_v<Handler>)
        : m_live(other.m_live),
          m_session(other.m_session),
          m_handler(std::move(other.m_handler)),
          m_armed(std::exchange(other.m_armed, false)) {}
    ovkoperation_handler(const ovkoperation_handler&) = delete;
    ovkoperation_handler& operator=(const ovkoperation_handler&) = delete;
    ovkoperation_handler& operator=(ovkoperation_handler&&) = delete;
    ~ovkoperation_handler() {
        if (m_armed && std::uncaught_exceptions() > 0) _hand_over();
    }

    // Callable with exactly what the wrapped handler takes, so that asio's overload checks see its signature.
    template <class... Args>
    auto operator()(Args&&... args)
        -> decltype(std::declval<Handler&>()(std::forward<Args>(args)...), void()) {
        m_armed = false;
        if (m_live->load(std::memory_order_acquire)) m_handler(std::forward<Args>(args)...);
    }

  private:
    void _hand_over() noexcept {
        try {
            auto handler = std::make_shared<Handler>(std::move(m_handler));
            ovkiocp::keep_dropped([live = m_live, session = m_session, handler](const std::string& reason) {
                if (!live->load(std::memory_order_acquire)) return;
                session->set_error(-1, reason);
                if constexpr (std::is_invocable_v<Handler&, const boost::system::error_code&>) {
                    (*handler)(ovkoperation_dropped_ec());
                } else {
                    (*handler)(ovkoperation_dropped_ec(), {});
                }
            });
        } catch (...) {
            // Out of memory even for this: the operation is lost, and the exception that dropped it is logged
            // where it is caught.
        }
    }

    const std::atomic<bool>* m_live;
    ovksession* m_session;
    Handler m_handler;
    bool m_armed = true;
};

}  // namespace ovkcppnet
