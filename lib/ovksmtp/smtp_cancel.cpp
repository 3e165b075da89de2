// A send's way out: any thread cancels it, and every wait of the send, which watches the descriptor, ends
// at once. The send's socket stays its own thread's to close, so no descriptor is touched across threads.
#include "ovksmtp/smtp_cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace ovkproduct {

smtp_cancel::smtp_cancel() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

smtp_cancel::~smtp_cancel() {
    if (m_fd >= 0) ::close(m_fd);
}

void smtp_cancel::cancel() {
    if (m_cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // Never read, so the counter stays readable; one write cannot fill it.
    if (m_fd >= 0) (void)::eventfd_write(m_fd, 1);
}

}  // namespace ovkproduct
