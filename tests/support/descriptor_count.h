// How many descriptors and threads a process holds, as /proc/<pid>/fd and /proc/<pid>/task show: how tests
// see that nothing leaks.
#pragma once

#include <sys/types.h>

#include <string>

namespace zandrel_test {

class descriptor_count {
  public:
    // The open descriptors of process pid; -1 when they cannot be read. For the calling process the
    // listing's own descriptor is among them, the same on every call.
    static int of(pid_t pid);
    // The open descriptors of process pid that lead to what kind names ("pipe", "socket"); -1 when they
    // cannot be read.
    static int of_kind(pid_t pid, const std::string& kind);
    // The threads of process pid; -1 when they cannot be read.
    static int threads_of(pid_t pid);

  private:
    // The entries of dir; with a target_prefix, only the links whose target begins with it.
    static int _entries(const std::string& dir, const std::string& target_prefix);
};

}  // namespace zandrel_test
