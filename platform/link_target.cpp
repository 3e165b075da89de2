// Where a path's symbolic links lead: the name under which the file itself is (or would be) found.
#include "platform/link_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ovkplatform {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;

std::string read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) {
        if (n == 0) errno = ENOENT;
        return {};
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return {};
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace

std::string link_target::resolve(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops <= max_links; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string next = read_link(current);
        if (next.empty()) return {};
        if (next.front() != '/') {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = std::move(next);
    }
    errno = ELOOP;
    return {};
}

}  // namespace ovkplatform
