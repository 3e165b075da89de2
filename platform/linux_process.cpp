// Linux implementations of the process facts the rest of the code base asks of the platform.
#include "platform/linux_process.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovkplatform {

std::string linux_process::module_file_name() {
    std::string buf(65535, '\0');
    // readlink writes no terminator; the string is cut to the returned length below.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A failed or empty read gives an empty name.
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

unsigned linux_process::thread_id() {
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

std::string linux_process::errno_text(int err) {
    char buf[512];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(err, buf, sizeof(buf));
    std::string out = text ? text : "unknown";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// An absolute XDG variable wins; otherwise HOME, or the password database entry when HOME is not
// absolute: with the variable unset and HOME /home/u, base is /home/u/.local/state.
std::string linux_process::_user_dir(const char* xdg_var, const char* home_suffix) {
    std::string base;
    const char* xdg = std::getenv(xdg_var);
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* pw = ::getpwuid(::getuid());
            if (pw == nullptr || pw->pw_dir == nullptr) return {};
            home = pw->pw_dir;
        }
        base = std::string(home) + home_suffix;
    }
    // Create each missing level; only the last one is ours and private.
    for (std::size_t pos = 1; pos <= base.size(); ++pos) {
        // Each prefix ending at a slash or at the end is made in turn, skipping the lone root:
        // base /a/b makes /a, then /a/b, and EEXIST counts as done.
        if (pos == base.size() || base[pos] == '/') {
            const std::string part = base.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return {};
        }
    }
    const std::string dir = base + "/zandrel";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    // lstat, not stat, so a symbolic link named zandrel is refused even when it leads to a
    // directory.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return dir;
}

std::string linux_process::state_dir() {
    return _user_dir("XDG_STATE_HOME", "/.local/state");
}

std::string linux_process::config_dir() {
    return _user_dir("XDG_CONFIG_HOME", "/.config");
}

std::string linux_process::compiled_version() {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ZANDREL_VERSION_MAJOR, ZANDREL_VERSION_MINOR,
                  ZANDREL_VERSION_PATCH, ZANDREL_VERSION_TWEAK);
    return buf;
}

int linux_process::raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    // Already at the hard limit: nothing to change, and that counts as success.
    if (lim.rlim_cur == lim.rlim_max) return 0;
    lim.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : -1;
}

}  // namespace ovkplatform
