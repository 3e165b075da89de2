// The temporary file of one save, beside the file it will replace, locked while the save holds it; and the
// removal of those that no save holds any more.
#include "platform/save_temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/linux_process.h"

namespace ovkplatform {

namespace {

constexpr std::string_view k_mark = ".tmp";
constexpr int k_create_attempts = 100;

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of this process's save of path with counter: path, ".tmp", the process id, ".", the counter.
std::string temp_name(const std::string& path, unsigned counter) {
    return path + std::string(k_mark) + std::to_string(::getpid()) + "." + std::to_string(counter);
}

// Whether text is a number as std::to_string writes one of at most max: digits only, no sign, no leading
// zero (but "0" itself).
bool written_number(std::string_view text, unsigned long long max) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the entry called name in dir when it is a regular file that no save holds locked. The lock taken
// here keeps a save from starting on it meanwhile; what is removed is the file locked, checked by its
// identity, not whatever the name may have come to mean in between.
void remove_if_unheld(int dir, const char* name) {
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && same_file(opened, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
        ::unlinkat(dir, name, 0);
    }
    ::close(fd);
}

}  // namespace

save_temp_file::save_temp_file(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < k_create_attempts; ++attempt) {
        m_name = temp_name(path, counter.fetch_add(1));
        m_fd = ::open(m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // A file system without locks leaves every temporary file unheld for every save alike, so no save
        // can tell this one stale either: it is written unlocked.
        const bool locked = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        const int lock_error = errno;
        struct stat st {};
        if ((locked || lock_error != EWOULDBLOCK) && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0) return;
        // Another save's clean-up found it unlocked between its creation and the lock, and removes it.
        ::close(m_fd);
        m_fd = -1;
        errno = EEXIST;
    }
    m_reason = "cannot create '" + m_name + "': " + linux_process::errno_text(errno);
}

save_temp_file::~save_temp_file() {
    if (m_fd < 0) return;
    // Removed while still locked, so no other save's clean-up takes it for another file.
    if (!m_renamed) ::unlink(m_name.c_str());
    ::close(m_fd);
}

bool save_temp_file::rename_over(const std::string& target) {
    if (::rename(m_name.c_str(), target.c_str()) != 0) return false;
    m_renamed = true;
    // The rename itself is made durable by syncing the directory; a failure here loses nothing written.
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool save_temp_file::is_temp_name(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(k_mark)) return false;
    entry.remove_prefix(name.size() + k_mark.size());
    const std::size_t dot = entry.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view pid = entry.substr(0, dot);
    return written_number(pid, static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) &&
           pid != "0" && written_number(entry.substr(dot + 1), std::numeric_limits<unsigned>::max());
}

void save_temp_file::remove_stale(const std::string& path) {
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* entries = ::fdopendir(dir);
    if (entries == nullptr) {
        ::close(dir);
        return;
    }
    const std::string name = file_name_of(path);
    while (const dirent* e = ::readdir(entries)) {
        if (is_temp_name(e->d_name, name)) remove_if_unheld(dir, e->d_name);
    }
    ::closedir(entries);
}

}  // namespace ovkplatform
