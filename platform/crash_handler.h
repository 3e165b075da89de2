// The program's last words on a crash: for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate
// stack) and for std::terminate it writes "zandrel_YYYYMMDDhhmmss.dmp" (signal, fault address, thread id,
// backtrace addresses, /proc/self/maps) into the current directory, or into $XDG_STATE_HOME/zandrel/ when
// that fails, names the file written (or says none was) in one line on standard error, and ends the
// process with the signal's default action. Only async-signal-safe calls run after a crash.
#pragma once

#include <string>

namespace ovkplatform {

class crash_handler {
  public:
    crash_handler() = delete;

    // Installs the handlers for the process, from the main thread at start-up (the alternate stack is that
    // thread's). Computes beforehand what a crash must not: the fallback directory, the local time offset
    // and the version. 0, or -1 when a handler could not be installed.
    static int install();
    // The dump file name for a time in seconds since the epoch, in local time.
    static std::string dump_name(long long epoch_seconds);
};

}  // namespace ovkplatform
