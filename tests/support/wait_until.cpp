// Waiting in a test for something another thread or process brings about: polled, with a limit.
#include "support/wait_until.h"

#include <thread>

namespace zandrel_test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace zandrel_test
