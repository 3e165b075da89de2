// Counts the entries of /proc/<pid>/fd.
#include "support/descriptor_count.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace zandrel_test {

int descriptor_count::of(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return ec ? -1 : count;
}

}  // namespace zandrel_test
