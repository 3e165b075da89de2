// A name server that never answers, made real: the test (or a program of it) runs in a network and mount
// namespace of its own whose resolv.conf names only a server that takes every query and stays silent, with
// time-outs of minutes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zandrel_test {

class silent_name_server {
  public:
    // A name that only the name server could answer.
    static constexpr const char* host = "unanswered.zandrel.test";

    // In a test body: true when the body is to go on here, in the namespace. Outside it runs the current
    // test again in the namespace (env added to its environment), records that run's outcome, or a skip
    // where no namespace can be made, and returns false.
    static bool run_current_test(const std::vector<std::pair<std::string, std::string>>& env = {});
};

}  // namespace zandrel_test
