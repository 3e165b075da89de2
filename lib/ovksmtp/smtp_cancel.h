// A send's way out: any thread cancels it, and every wait of the send, which watches the descriptor, ends
// at once. The send's socket stays its own thread's to close, so no descriptor is touched across threads.
#pragma once

#include <atomic>

namespace ovkproduct {

class smtp_cancel {
  public:
    // Without an event descriptor from the kernel (fd() is -1), a cancel is only seen as a wait starts.
    smtp_cancel();
    ~smtp_cancel();
    smtp_cancel(const smtp_cancel&) = delete;
    smtp_cancel& operator=(const smtp_cancel&) = delete;

    // Ends the send's current wait and every later one. Any thread; idempotent; never blocks.
    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // Readable once cancelled, for ever after. For poll.
    int fd() const { return m_fd; }

  private:
    int m_fd;
    std::atomic<bool> m_cancelled{false};
};

}  // namespace ovkproduct
