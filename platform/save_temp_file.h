// The temporary file of one save, beside the file it will replace: made under the one name form saves use
// ("<name>.tmp<pid>.<n>") and held with an exclusive flock from its creation until it is renamed or removed,
// so that any other save sharing the folder (in this process, another one, or another PID namespace) tells a
// file being written from one that a killed save left behind by the lock, never by a process number.
#pragma once

#include <string>
#include <string_view>

namespace ovkplatform {

class save_temp_file {
  public:
    // Creates and locks a new temporary file for a save of path; open() is false and reason() says why when
    // that failed.
    explicit save_temp_file(const std::string& path);
    // Removes the file unless it was renamed over its target, then lets the lock go.
    ~save_temp_file();
    save_temp_file(const save_temp_file&) = delete;
    save_temp_file& operator=(const save_temp_file&) = delete;

    bool open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }
    // Why the file could not be made: "cannot create '<name>': <system's text>".
    const std::string& reason() const { return m_reason; }
    // Renames the file over target, still holding the lock; false with errno set when the rename failed.
    bool rename_over(const std::string& target);

    // Whether entry is a name in exactly the form a save of the file called name gives its temporary file.
    static bool is_temp_name(std::string_view entry, std::string_view name);
    // Removes the temporary files of saves of path that no save holds: those their save was killed
    // before it renamed them (killed, or the machine went down).
    static void remove_stale(const std::string& path);

  private:
    int m_fd = -1;
    std::string m_name;
    std::string m_reason;
    bool m_renamed = false;
};

}  // namespace ovkplatform
