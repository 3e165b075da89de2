// A file opened for reading only when it is a regular file, judged on the descriptor itself: opened without
// blocking and without becoming a controlling terminal, so a FIFO or a device put in its place can neither
// hang the reader nor feed it, and the file judged is the file read.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ovkplatform {

class regular_file {
  public:
    // open: a regular file, ready to read; cannot_open: the open failed; unreadable: something else is
    // there (a directory, a FIFO, a device), or its status cannot be read.
    enum class state { open, cannot_open, unreadable };

    // Opens path (its links followed) and judges what was opened; anything but a regular file is closed.
    explicit regular_file(const std::string& path);
    ~regular_file();
    regular_file(const regular_file&) = delete;
    regular_file& operator=(const regular_file&) = delete;

    state what() const { return m_state; }
    // The descriptor while open; -1 otherwise.
    int fd() const { return m_fd; }
    // The status of the open file.
    const struct stat& status() const { return m_status; }
    // The system's error behind cannot_open or unreadable: open's or fstat's, EISDIR for a directory, 0 for
    // another kind of file.
    int error() const { return m_error; }
    // Why it cannot be read: the system's text of error(), or "not a regular file"; empty while open.
    std::string reason() const;
    // What was opened when it is not a regular file: "a directory", "a FIFO", "a socket", "a character
    // device" or "a block device"; empty while open, or when nothing was opened or judged.
    std::string kind() const;

  private:
    int m_fd = -1;
    state m_state = state::cannot_open;
    int m_error = 0;
    struct stat m_status {};
};

}  // namespace ovkplatform
