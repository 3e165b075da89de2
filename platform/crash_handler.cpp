// The program's last words on a crash: a dump file written with async-signal-safe calls only, one line on
// standard error, then the signal's default action.
#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "platform/linux_process.h"

namespace ovkplatform {

namespace {

// Each is given the same handler, flags and mask by install.
constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything a crash needs is ready before it: the stack it runs on, the fallback directory, the
// version and the offset of local time.
alignas(16) char g_alt_stack[1 << 16];
// Empty means no fallback: install leaves it so when state_dir fails or its name does not fit.
char g_fallback_dir[PATH_MAX];
// strncpy of one byte less than its size keeps the zeroed last byte as the terminator, even when
// the version is cut short.
char g_version[32];
// Taken once by install, since localtime_r may not run in a signal handler; every later crash uses
// that offset.
long g_utc_offset = 0;
// The first of on_signal and on_terminate to set it writes the dump; the abort that ends
// on_terminate then reaches on_signal, which finds it set and only re-raises.
std::atomic<int> g_crashing{0};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// ---- Async-signal-safe output ----

bool put(int fd, const char* data, std::size_t n) {
    // Retries after EINTR and resumes after a short write; an error or a write of zero bytes
    // returns false.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool put(int fd, const char* text) {
    return put(fd, text, std::strlen(text));
}

// Builds the digits backwards from the end of buf; the do-while gives at least one digit and width
// pads with zeros, so 31 in base 16 prints 1f.
bool put_number(int fd, unsigned long long v, unsigned base = 10, unsigned width = 1) {
    char buf[32];
    char* p = buf + sizeof buf;
    do {
        *--p = "0123456789abcdef"[v % base];
        v /= base;
    } while ((v != 0 || buf + sizeof buf - p < static_cast<long>(width)) && p > buf);
    return put(fd, p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// Appends text to buf (size cap) at *len; keeps the end of buf a terminating zero.
void append(char* buf, std::size_t cap, std::size_t* len, const char* text) {
    while (*text != '\0' && *len + 1 < cap) buf[(*len)++] = *text++;
    buf[*len] = '\0';
}

// As put_number, but base 10 into a buffer; the digit count excludes the terminator kept at the
// end of digits, so width 2 turns 3 into 03.
void append_number(char* buf, std::size_t cap, std::size_t* len, long long v, unsigned width) {
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while ((v != 0 || digits + sizeof digits - 1 - p < static_cast<long>(width)) && p > digits);
    append(buf, cap, len, p);
}

// "zandrel_YYYYMMDDhhmmss.dmp" for local seconds since the epoch (days to civil date, proleptic Gregorian).
void make_dump_name(char* buf, std::size_t cap, long long local_seconds) {
    // Division truncates toward zero, so -1 gives days 0 and secs -1, corrected below to secs
    // 86399 on day -1.
    long long days = local_seconds / 86400;
    long long secs = local_seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Integer arithmetic only, so the civil date is found without library calls inside a handler.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 gives month 3, 10 gives month 1, and months 1 and 2 belong to
    // the following year.
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::size_t len = 0;
    buf[0] = '\0';
    append(buf, cap, &len, "zandrel_");
    append_number(buf, cap, &len, year, 4);
    append_number(buf, cap, &len, month, 2);
    append_number(buf, cap, &len, day, 2);
    append_number(buf, cap, &len, secs / 3600, 2);
    append_number(buf, cap, &len, secs / 60 % 60, 2);
    append_number(buf, cap, &len, secs % 60, 2);
    append(buf, cap, &len, ".dmp");
}

// A read error ends the copy without failing it; an unopenable file leaves a placeholder line
// instead.
bool copy_maps(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return put(fd, "(unreadable)\n");
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(maps, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ok = put(fd, buf, static_cast<std::size_t>(n)) && ok;
    }
    ::close(maps);
    return ok;
}

// Writes the dump to path; true only when every byte reached the file and it was closed cleanly (a failed
// file is removed again).
bool write_dump(const char* path, int sig, const siginfo_t* info, const char* reason) {
    // O_NOFOLLOW refuses a symbolic link as the final name; O_TRUNC overwrites a dump from the
    // same second.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = put(fd, "zandrel crash dump\nversion: ") && put(fd, g_version) && put(fd, "\nsignal: ") &&
              put_number(fd, static_cast<unsigned>(sig)) && put(fd, " (") && put(fd, signal_name(sig)) &&
              put(fd, ")\n");
    if (info != nullptr) {
        // Codes of signals sent by a process (kill, raise) are 0 or negative and carry no address.
        const int code = info->si_code;
        // put_number has no sign, so a negative code is written as a minus and its magnitude: -6
        // gives "signal code: -6".
        ok = ok && put(fd, code < 0 ? "signal code: -" : "signal code: ") &&
             put_number(fd, static_cast<unsigned>(code < 0 ? -code : code)) && put(fd, "\n");
        if (code > 0) {
            ok = ok && put(fd, "fault address: 0x") &&
                 put_number(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16) && put(fd, "\n");
        }
    }
    if (reason != nullptr) ok = ok && put(fd, "reason: ") && put(fd, reason) && put(fd, "\n");
    ok = ok && put(fd, "process id: ") && put_number(fd, static_cast<unsigned>(::getpid())) &&
         put(fd, "\nthread id: ") && put_number(fd, static_cast<unsigned long>(::syscall(SYS_gettid))) &&
         put(fd, "\nbacktrace:\n");
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    for (int i = 0; i < depth && ok; ++i) {
        ok = put(fd, "  0x") && put_number(fd, reinterpret_cast<std::uintptr_t>(frames[i]), 16) &&
             put(fd, "\n");
    }
    ok = ok && put(fd, "maps:\n") && copy_maps(fd);
    // fsync and close stand before && so they run after a failed write too, and the descriptor is
    // always closed.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // No partial dump remains; report_crash may then try the fallback directory.
    if (!ok) ::unlink(path);
    return ok;
}

// Writes the dump (current directory first, then the fallback directory) and says where on stderr.
void report_crash(int sig, const siginfo_t* info, const char* reason) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    make_dump_name(name, sizeof name, now.tv_sec + g_utc_offset);

    // Room for a working directory of up to PATH_MAX plus the slash and the file name.
    char path[PATH_MAX + 64];
    std::size_t len = 0;
    path[0] = '\0';
    bool written = false;
    // The raw getcwd system call; only an absolute result is used, and anything else falls to the
    // fallback directory.
    if (::syscall(SYS_getcwd, path, PATH_MAX) > 0 && path[0] == '/') {
        len = std::strlen(path);
        append(path, sizeof path, &len, "/");
        append(path, sizeof path, &len, name);
        written = write_dump(path, sig, info, reason);
    }
    if (!written && g_fallback_dir[0] != '\0') {
        len = 0;
        path[0] = '\0';
        append(path, sizeof path, &len, g_fallback_dir);
        append(path, sizeof path, &len, "/");
        append(path, sizeof path, &len, name);
        written = write_dump(path, sig, info, reason);
    }
    put(STDERR_FILENO, "zandrel: crashed (");
    put(STDERR_FILENO, reason != nullptr ? "std::terminate" : signal_name(sig));
    if (written) {
        put(STDERR_FILENO, "), crash dump written to ");
        put(STDERR_FILENO, path);
        put(STDERR_FILENO, "\n");
    } else {
        put(STDERR_FILENO, "), no crash dump could be written\n");
    }
}

// Ends the process with the signal's own default action once this handler returns.
void reraise_default(int sig) {
    // The handler masks every signal, so the raised one stays pending until the handler returns;
    // the default action then applies.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void*) {
    // The report's system calls change errno; it is restored before the interrupted code resumes.
    const int saved_errno = errno;
    if (g_crashing.exchange(1) == 0) report_crash(sig, info, nullptr);
    reraise_default(sig);
    errno = saved_errno;
}

// Runs outside signal context, so it may allocate and rethrow to read the exception's message.
void on_terminate() {
    std::string reason = "std::terminate without an active exception";
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reason = std::string("uncaught exception: ") + ex.what();
        } catch (...) {
            reason = "uncaught exception of an unknown type";
        }
    }
    // A non-null reason makes the stderr line say std::terminate instead of SIGABRT.
    if (g_crashing.exchange(1) == 0) report_crash(SIGABRT, nullptr, reason.c_str());
    std::abort();
}

}  // namespace

// Takes the offset for the given time itself, or 0 when localtime_r fails: epoch 0 with offset
// 3600 gives a name ending 010000.dmp.
std::string crash_handler::dump_name(long long epoch_seconds) {
    const std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
    const long offset = ::localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
    char name[64];
    make_dump_name(name, sizeof name, epoch_seconds + offset);
    return name;
}

int crash_handler::install() {
    std::strncpy(g_version, linux_process::compiled_version().c_str(), sizeof g_version - 1);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;
    const std::string state = linux_process::state_dir();
    g_fallback_dir[0] = '\0';
    if (state.size() < sizeof g_fallback_dir) std::memcpy(g_fallback_dir, state.c_str(), state.size() + 1);
    // The first backtrace loads the unwinder, which must not happen in a crash.
    void* warm[2];
    ::backtrace(warm, 2);

    // SA_ONSTACK runs the handler on g_alt_stack, which still has room after a stack overflow;
    // sigaltstack covers only the calling thread.
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    int rc = ::sigaltstack(&stack, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    // Failures are ORed into rc, so every signal is still tried and any failure gives -1.
    for (int sig : k_signals) rc |= ::sigaction(sig, &sa, nullptr);
    std::set_terminate(on_terminate);
    return rc == 0 ? 0 : -1;
}

}  // namespace ovkplatform
