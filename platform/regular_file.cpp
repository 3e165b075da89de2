// A file opened for reading only when it is a regular file, judged on the descriptor itself.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux_process.h"

namespace ovkplatform {

// A failed open leaves state cannot_open with open's errno; otherwise fstat judges the descriptor
// itself.
regular_file::regular_file(const std::string& path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    if (::fstat(m_fd, &m_status) != 0) {
        m_error = errno;
    } else if (S_ISREG(m_status.st_mode)) {
        m_state = state::open;
        return;
    } else if (S_ISDIR(m_status.st_mode)) {
        m_error = EISDIR;
    }
    // Anything not regular ends here: error stays 0 for a FIFO, socket or device, so reason says
    // not a regular file, and m_status is kept for kind.
    m_state = state::unreadable;
    ::close(m_fd);
    m_fd = -1;
}

regular_file::~regular_file() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string regular_file::reason() const {
    if (m_state == state::open) return {};
    return m_error != 0 ? linux_process::errno_text(m_error) : "not a regular file";
}

// Reads the kept status; after a failed open m_status is still value-initialised, so no test
// matches and the result is empty.
std::string regular_file::kind() const {
    const mode_t mode = m_status.st_mode;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return {};
}

}  // namespace ovkplatform
