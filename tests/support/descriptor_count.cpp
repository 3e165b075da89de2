// Counts the entries of /proc/<pid>/fd and /proc/<pid>/task.
#include "support/descriptor_count.h"

#include <filesystem>
#include <system_error>

namespace zandrel_test {

int descriptor_count::of(pid_t pid) {
    return _entries("/proc/" + std::to_string(pid) + "/fd", "");
}

int descriptor_count::of_kind(pid_t pid, const std::string& kind) {
    // The prefix matches link targets such as "pipe:[678]" or "socket:[12345]": kind "pipe"
    // becomes "pipe:".
    return _entries("/proc/" + std::to_string(pid) + "/fd", kind + ":");
}

int descriptor_count::threads_of(pid_t pid) {
    return _entries("/proc/" + std::to_string(pid) + "/task", "");
}

int descriptor_count::_entries(const std::string& dir, const std::string& target_prefix) {
    std::error_code ec;
    int count = 0;
    // A failed open or step leaves ec set, which ends the loop and turns the result into -1 rather
    // than a partial count.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (!target_prefix.empty()) {
            std::error_code link_ec;
            // A link that cannot be read gives an empty path, which no non-empty prefix matches,
            // so that entry is not counted.
            if (std::filesystem::read_symlink(it->path(), link_ec).string().rfind(target_prefix, 0) != 0)
                continue;
        }
        ++count;
    }
    return ec ? -1 : count;
}

}  // namespace zandrel_test
