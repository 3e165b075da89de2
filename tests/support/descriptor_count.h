// How many descriptors a process holds, as its /proc/<pid>/fd shows: how tests see that nothing leaks.
#pragma once

#include <sys/types.h>

namespace zandrel_test {

class descriptor_count {
  public:
    // The open descriptors of process pid; -1 when they cannot be read. For the calling process the
    // listing's own descriptor is among them, the same on every call.
    static int of(pid_t pid);
};

}  // namespace zandrel_test
