// The process-wide debug log: lines are queued in memory and written in batches, as plain text or as
// scrambled length-prefixed records, into a file that rotates through ten older copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qualified_name.h"

namespace ovkcppbase {

class ovkdbglog {
  public:
    ovkdbglog() = default;
    ovkdbglog(const ovkdbglog&) = delete;
    ovkdbglog& operator=(const ovkdbglog&) = delete;
    virtual ~ovkdbglog();

    // Switches logging on for the rest of the process and sets the rotation limits.
    static void init(const std::string& dir);
    // Queues one line "<time> tid:<id> [<file>:<function>:<line>] <message>" on log.
    static void write(ovkdbglog* log, const char* file, std::string_view function, unsigned line,
                      const char* fmt, ...) __attribute__((format(printf, 5, 6)));
    // Writes the queued lines to the file and empties the queue; never reports a failure.
    void save();
    bool empty() const;
    // The calling thread's current logger; the process-wide one unless a thread chose another.
    static ovkdbglog* current();
    static void release_current();
    // English text of the calling thread's errno, or "unknown".
    static std::string last_error_string();
    // The log file path: <state dir>/<program file name>.log. Also re-reads the ".debugging" marker.
    static std::string _default_path();
    static int _module_file_name(std::string& out);

    // Path of the file this logger writes to; empty before its first save, which then takes the default.
    std::string path() const;
    // Points this logger at another file (tools and tests); takes effect from the next save.
    void set_path(const std::string& path);
    // Copy of the queued lines, oldest first.
    std::vector<std::string> lines() const;
    // Messages of up to max_message_size - 1 characters are kept whole.
    static constexpr unsigned max_message_size = 65536;
    // Largest record text of the scrambled form; longer lines are cut and end with cut_marker.
    static constexpr std::size_t max_record_size = 2047;
    static constexpr std::string_view cut_marker = " [cut]";
    // Restores the text of one scrambled record (the scrambling is its own inverse).
    static std::string unscramble(const unsigned char* data, std::size_t len);

  private:
    void _save_plain(const std::string& header);
    void _save_scrambled(const std::string& header);
    void _rotate();
    static void _scramble(std::string_view line, unsigned char* buffer, std::uint32_t& length);
    static std::string _time_stamp();

    std::deque<std::string> m_queue;
    std::string m_path;
};

// The process-wide logger; it lives until the process ends and saves what is queued at exit.
extern ovkdbglog& g_dbglog;
extern std::recursive_mutex& g_dbglog_mutex;
// Paths that rotate when they reach the maximum size; any other path is started anew.
extern std::set<std::string>& g_dbglog_rotation;
extern std::atomic<unsigned char> g_dbglog_enabled;
extern std::atomic<unsigned char> g_dbglog_scrambled;
extern std::atomic<unsigned char> g_dbglog_debugging;
extern std::atomic<std::uint32_t> g_dbglog_max_count;
extern std::atomic<std::uint32_t> g_dbglog_max_size;
extern std::string& g_dbglog_dir;
extern const unsigned char g_dbglog_key[15];

}  // namespace ovkcppbase

// Queues one log line from the calling function while logging is on; the arguments are not evaluated
// otherwise.
#define OVK_LOG(...)                                                                                        \
    do {                                                                                                    \
        if (::ovkcppbase::g_dbglog_enabled.load(std::memory_order_relaxed) == 1)                            \
            ::ovkcppbase::ovkdbglog::write(::ovkcppbase::ovkdbglog::current(), __FILE__, OVK_FUNCTION_NAME, \
                                           __LINE__, __VA_ARGS__);                                          \
    } while (0)

// As OVK_LOG, for a helper that logs on its caller's behalf: the line names where (a std::source_location
// taken in the caller).
#define OVK_LOG_AT(where, ...)                                                                      \
    do {                                                                                            \
        if (::ovkcppbase::g_dbglog_enabled.load(std::memory_order_relaxed) == 1)                    \
            ::ovkcppbase::ovkdbglog::write(::ovkcppbase::ovkdbglog::current(), (where).file_name(), \
                                           ::ovkplatform::qualified_name((where).function_name()),  \
                                           (where).line(), __VA_ARGS__);                            \
    } while (0)

// Logs "<function> failed" with the calling function's own name and saves the log.
#define OVK_LOG_FAILED()                                                                              \
    do {                                                                                              \
        OVK_LOG("%.*s failed", static_cast<int>(OVK_FUNCTION_NAME.size()), OVK_FUNCTION_NAME.data()); \
        ::ovkcppbase::ovkdbglog::current()->save();                                                   \
    } while (0)
