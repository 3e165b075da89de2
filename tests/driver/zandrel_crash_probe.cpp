// A program that installs the crash handler and then crashes as its argument says, for the crash handler's
// tests: "segv" (a write to address 0x10), "abort", "terminate" (an uncaught exception), "ill", "fpe"
// (raised), "wait" (prints "ready" and waits for a signal from outside). With "--cwd-gone" it first moves
// into a directory that it then removes, so its current directory cannot take the dump.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/crash_handler.h"

namespace {

void leave_for_a_removed_directory() {
    const std::string dir = "gone." + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0700) != 0 || ::chdir(dir.c_str()) != 0 || ::rmdir(("../" + dir).c_str()) != 0) {
        std::perror("cwd-gone");
        std::_Exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string what = argv[1];
    // No core files from the tests.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (argc > 2 && std::strcmp(argv[2], "--cwd-gone") == 0) leave_for_a_removed_directory();
    if (ovkplatform::crash_handler::install() != 0) return 3;

    if (what == "segv") {
        // Read through a volatile, so the compiler sees no constant address to complain about.
        volatile std::uintptr_t where = 0x10;
        *reinterpret_cast<volatile int*>(where) = 1;
    } else if (what == "abort") {
        std::abort();
    } else if (what == "terminate") {
        throw std::runtime_error("probe gave up");
    } else if (what == "ill") {
        std::raise(SIGILL);
    } else if (what == "fpe") {
        std::raise(SIGFPE);
    } else if (what == "wait") {
        std::puts("ready");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 4;
}
