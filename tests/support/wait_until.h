// Waiting in a test for something another thread or process brings about: polled, with a limit.
#pragma once

#include <chrono>
#include <functional>

namespace zandrel_test {

// Polls pred every few milliseconds until it holds or limit passes; the result of the last poll.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zandrel_test
