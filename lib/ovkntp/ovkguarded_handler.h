// A completion handler that runs the handler it wraps only while its transport's live flag is set: the
// handlers of a transport that has left a shared I/O pool are dropped unrun by the threads that go on.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace ovkcppnet {

template <class Handler>
class ovkguarded_handler {
  public:
    ovkguarded_handler(const std::atomic<bool>* live, Handler handler)
        : m_live(live), m_handler(std::move(handler)) {}

    // Callable with exactly what the wrapped handler takes, so that asio's overload checks see its signature.
    template <class... Args>
    auto operator()(Args&&... args)
        -> decltype(std::declval<Handler&>()(std::forward<Args>(args)...), void()) {
        if (m_live->load(std::memory_order_acquire)) m_handler(std::forward<Args>(args)...);
    }

  private:
    const std::atomic<bool>* m_live;
    Handler m_handler;
};

}  // namespace ovkcppnet
