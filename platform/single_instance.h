// One running copy of the program per user: an exclusive flock on $XDG_RUNTIME_DIR/zandrel.lock (without
// that variable /tmp/zandrel-<uid>.lock), held as long as the object lives. Not thread-safe; the program
// takes it once at start-up.
#pragma once

#include <string>

namespace ovkplatform {

class single_instance {
  public:
    enum class result {
        acquired,  // this is the only copy
        running,   // another copy holds the lock
        failed,    // the lock file could not be opened or is not the user's own
    };

    single_instance() = default;
    single_instance(const single_instance&) = delete;
    single_instance& operator=(const single_instance&) = delete;
    // Releases the lock.
    ~single_instance();

    // The lock file's path for the current environment.
    static std::string lock_path();
    // Takes the lock without waiting. The file is opened without following a symbolic link and must
    // belong to this user.
    result acquire();

  private:
    int m_fd = -1;
};

}  // namespace ovkplatform
