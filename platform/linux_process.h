// Process facts that the platform supplies: program file, thread id, errno texts, per-user directories,
// the compiled-in version and the descriptor limit.
#pragma once

#include <string>

namespace ovkplatform {

class linux_process {
  public:
    // Full path of the running program (readlink of /proc/self/exe); empty when it cannot be read.
    static std::string module_file_name();
    // Kernel thread id of the calling thread.
    static unsigned thread_id();
    // English text of an errno value, without a trailing line end.
    static std::string errno_text(int err);
    // $XDG_STATE_HOME/zandrel (default ~/.local/state/zandrel), created 0700 when missing; empty on failure.
    static std::string state_dir();
    // $XDG_CONFIG_HOME/zandrel (default ~/.config/zandrel), created 0700 when missing; empty on failure.
    static std::string config_dir();
    // The program's four-part file version "a.b.c.d", compiled in from the build.
    static std::string compiled_version();
    // Raises the soft RLIMIT_NOFILE to the hard limit; 0 on success, -1 on failure.
    static int raise_descriptor_limit();

  private:
    static std::string _user_dir(const char* xdg_var, const char* home_suffix);
};

}  // namespace ovkplatform
