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
    // The threads of process pid; -1 when they cannot be read.
    static int threads_of(pid_t pid);

  private:
    static int _entries(const std::string& dir);
};

}  // namespace zandrel_test
