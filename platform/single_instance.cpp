// One running copy of the program per user: an exclusive flock on a per-user lock file.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ovkplatform {

single_instance::~single_instance() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string single_instance::lock_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/zandrel.lock";
    return "/tmp/zandrel-" + std::to_string(::getuid()) + ".lock";
}

single_instance::result single_instance::acquire() {
    if (m_fd >= 0) return result::acquired;
    const std::string path = lock_path();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return result::failed;
    // In the shared /tmp another user could have made the file first.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return result::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? result::running : result::failed;
    }
    m_fd = fd;
    return result::acquired;
}

}  // namespace ovkplatform
