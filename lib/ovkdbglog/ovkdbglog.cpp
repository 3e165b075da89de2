// The process-wide debug log: queueing, line format, batch saves, scrambled records and rotation.
#include "ovkdbglog/ovkdbglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>

#include "platform/linux_process.h"

namespace ovkcppbase {

namespace {

// Never destroyed, so that code running during static destruction can still log.
ovkdbglog* new_global_log() {
    return new ovkdbglog;
}

// Filled lazily by current(), so each thread starts on the process-wide logger.
thread_local ovkdbglog* t_current = nullptr;

const char* const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the whole buffer, retrying short writes and interruptions.
void write_all(int fd, const std::string& data) {
    // Advances past each partial write; any error other than an interruption ends the write
    // silently, leaving the rest unwritten.
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Opens the log file for appending; never follows a symbolic link and creates it private to the user.
int open_log(const std::string& path, bool truncate) {
    // Truncation is used only right after a rotation, to start the file empty; 0600 applies only
    // when the file is created.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    return ::open(path.c_str(), flags, 0600);
}

// No slash means the whole text is the name; "a/b/c.cpp" gives "c.cpp".
std::string basename_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Like the logger, these are allocated and never freed, so they stay valid during static
// destruction whatever the order.
ovkdbglog& g_dbglog = *new_global_log();
std::recursive_mutex& g_dbglog_mutex = *new std::recursive_mutex;
std::set<std::string>& g_dbglog_rotation = *new std::set<std::string>;
std::atomic<unsigned char> g_dbglog_enabled{0};
std::atomic<unsigned char> g_dbglog_scrambled{0};
std::atomic<unsigned char> g_dbglog_debugging{0};
std::atomic<std::uint32_t> g_dbglog_max_count{0};
std::atomic<std::uint32_t> g_dbglog_max_size{0};
std::string& g_dbglog_dir = *new std::string;
const unsigned char g_dbglog_key[15] = {0x5a, 0xc3, 0x19, 0x7e, 0xa4, 0x2d, 0xf0, 0x66,
                                        0x8b, 0x31, 0xd7, 0x4e, 0x92, 0x0f, 0xb8};

namespace {
// Saves what is still queued when the process ends.
struct exit_saver {
    // Runs at normal exit; g_dbglog itself is never destroyed, so this is what flushes its last
    // queued lines.
    ~exit_saver() { g_dbglog.save(); }
} s_exit_saver;
}  // namespace

// Loggers other than the global one flush their queue when destroyed.
ovkdbglog::~ovkdbglog() {
    save();
}

void ovkdbglog::init(const std::string& dir) {
    g_dbglog_enabled = 1;
    g_dbglog_max_count = 10;
    // 10485760 bytes is 10 MiB; a file this large or larger is rotated before the next batch.
    g_dbglog_max_size = 10485760;
    // Computed outside the lock; the call also refreshes g_dbglog_debugging from the marker file.
    const std::string path = _default_path();
    {
        std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
        g_dbglog_dir = dir + "//";
        // Only the default path rotates; a logger pointed elsewhere by set_path has its file
        // truncated when it grows too big.
        g_dbglog_rotation.insert(path);
    }
    // Texts follow the user's locale, numbers never do (stored settings and peers must read them back).
    // The user's locale may be missing on this machine; the program then keeps the classic one.
    try {
        // Combines the user's locale with the classic numeric facet; an unknown user locale
        // throws, and the catch keeps the current global locale.
        std::locale::global(std::locale(std::locale(""), std::locale::classic(), std::locale::numeric));
    } catch (const std::exception&) {
    }
}

std::string ovkdbglog::_time_stamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm local{};
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    char buf[64];
    int n =
        std::snprintf(buf, sizeof(buf), "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      k_months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Fractions are added only when nonzero; 1234 microseconds become ".001234000", nine digits.
    if (tv.tv_usec != 0 && n > 0 && static_cast<std::size_t>(n) < sizeof(buf)) {
        std::snprintf(buf + n, sizeof(buf) - static_cast<std::size_t>(n), ".%06ld000",
                      static_cast<long>(tv.tv_usec));
    }
    return buf;
}

void ovkdbglog::write(ovkdbglog* log, const char* file, std::string_view function, unsigned line,
                      const char* fmt, ...) {
    if (log == nullptr || fmt == nullptr) return;
    char prefix[1024];
    const std::string file_name = basename_of(file ? file : "");
    // %.*s is needed because a string_view need not end in a terminator.
    std::snprintf(prefix, sizeof(prefix), "%s tid:%u [%s:%.*s:%u] ", _time_stamp().c_str(),
                  ovkplatform::linux_process::thread_id(), file_name.c_str(),
                  static_cast<int>(function.size()), function.data(), line);

    std::string text(prefix);
    const std::size_t prefix_len = text.size();
    char small[256];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // A va_list can be consumed only once, so a copy is kept for the second formatting pass.
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof(small)) {
        text.append(small, static_cast<std::size_t>(needed));
    } else if (static_cast<unsigned>(needed) < max_message_size) {
        text.resize(prefix_len + static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data() + prefix_len, static_cast<std::size_t>(needed) + 1, fmt, again);
        text.resize(prefix_len + static_cast<std::size_t>(needed));
    } else {
        char over[128];
        std::snprintf(over, sizeof(over), "required bufsize '%u' is greater or equal than the max '%u'",
                      max_message_size, max_message_size);
        text += over;
    }
    va_end(again);

    // All formatting happens before the lock; only the push onto the queue is serialized.
    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    log->m_queue.push_back(std::move(text));
}

// The header carries the save's own time and the process id, and precedes the batch.
void ovkdbglog::save() {
    char header[256];
    std::snprintf(header, sizeof(header), "%s [pid:%u]", _time_stamp().c_str(),
                  static_cast<unsigned>(::getpid()));

    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    // The queue is cleared even when logging is off or nothing was written, so lines queued while
    // disabled are dropped.
    if (g_dbglog_enabled == 1 && !m_queue.empty()) {
        // The first save fixes the default path for this logger.
        if (m_path.empty()) m_path = _default_path();
        if (g_dbglog_scrambled == 1) {
            _save_scrambled(header);
        } else {
            _save_plain(header);
        }
    }
    m_queue.clear();
}

bool ovkdbglog::empty() const {
    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    return m_queue.empty();
}

std::string ovkdbglog::path() const {
    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    return m_path;
}

void ovkdbglog::set_path(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    m_path = path;
}

std::vector<std::string> ovkdbglog::lines() const {
    std::lock_guard<std::recursive_mutex> lock(g_dbglog_mutex);
    return {m_queue.begin(), m_queue.end()};
}

ovkdbglog* ovkdbglog::current() {
    // After release_current, the next call falls back to the global logger again.
    if (t_current == nullptr) t_current = &g_dbglog;
    return t_current;
}

void ovkdbglog::release_current() {
    t_current = nullptr;
}

std::string ovkdbglog::last_error_string() {
    // errno is read first, before any other call can change it.
    const int err = errno;
    if (err == 0) return "unknown";
    std::string text = ovkplatform::linux_process::errno_text(err);
    // Text beginning "Unknown error" carries no meaning, so it is reported as "unknown" like errno
    // 0.
    if (text.empty() || text.rfind("Unknown error", 0) == 0) return "unknown";
    if (text.size() > 2047) text.resize(2047);
    return text;
}

int ovkdbglog::_module_file_name(std::string& out) {
    std::string name = ovkplatform::linux_process::module_file_name();
    if (name.empty()) return -1;
    out = std::move(name);
    return 0;
}

std::string ovkdbglog::_default_path() {
    std::string module;
    std::string base = _module_file_name(module) == 0 ? basename_of(module) : std::string("ovkdbglog.log");
    const std::string dir = ovkplatform::linux_process::state_dir();
    if (!dir.empty()) base = dir + "/" + base;
    struct stat st {};
    // The marker file's presence next to the log base name sets the debugging flag to 1, its
    // absence to 0.
    g_dbglog_debugging = ::stat((base + ".debugging").c_str(), &st) == 0 ? 1 : 0;
    return base + ".log";
}

void ovkdbglog::_save_plain(const std::string& header) {
    int fd = open_log(m_path, false);
    if (fd < 0) return;
    struct stat st {};
    // The size is checked once per batch, so a file can go past the limit by at most one batch
    // before rotating.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= g_dbglog_max_size) {
        ::close(fd);
        _rotate();
        fd = open_log(m_path, true);
        // If the fresh file cannot be opened, this batch is lost; save still clears the queue.
        if (fd < 0) return;
    }
    // The whole batch, header and lines with a blank line at the end, goes out in one write_all
    // call.
    std::string batch = header + "\n";
    for (const std::string& line : m_queue) {
        batch += line;
        batch += '\n';
    }
    batch += '\n';
    write_all(fd, batch);
    ::close(fd);
}

void ovkdbglog::_save_scrambled(const std::string& header) {
    int fd = open_log(m_path, false);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= g_dbglog_max_size) {
        ::close(fd);
        _rotate();
        fd = open_log(m_path, true);
        if (fd < 0) return;
    }
    std::string batch;
    // Stack room for one record: a 4-byte length and at most max_record_size scrambled bytes.
    unsigned char record[4 + max_record_size];
    const auto append = [&](std::string_view line) {
        std::string cut;
        if (line.size() > max_record_size) {
            // Keep as much of an over-long line as a record holds, and say that it was cut.
            cut.assign(line.substr(0, max_record_size - cut_marker.size()));
            cut += cut_marker;
            line = cut;
        }
        std::uint32_t length = 0;
        _scramble(line, record + 4, length);
        // The length prefix is stored low byte first.
        record[0] = static_cast<unsigned char>(length & 0xff);
        record[1] = static_cast<unsigned char>((length >> 8) & 0xff);
        record[2] = static_cast<unsigned char>((length >> 16) & 0xff);
        record[3] = static_cast<unsigned char>((length >> 24) & 0xff);
        batch.append(reinterpret_cast<const char*>(record), 4 + length);
    };
    append(header);
    for (const std::string& line : m_queue) append(line);
    write_all(fd, batch);
    ::close(fd);
}

void ovkdbglog::_scramble(std::string_view line, unsigned char* buffer, std::uint32_t& length) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The key index restarts at 0 for each record, so any record can be unscrambled by itself
        // knowing only its length.
        buffer[i] = static_cast<unsigned char>(line[i]) ^ g_dbglog_key[i % sizeof(g_dbglog_key)];
    }
    length = static_cast<std::uint32_t>(line.size());
}

std::string ovkdbglog::unscramble(const unsigned char* data, std::size_t len) {
    std::string text(len, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        // XOR with the same repeating key undoes _scramble byte for byte.
        text[i] = static_cast<char>(data[i] ^ g_dbglog_key[i % sizeof(g_dbglog_key)]);
    }
    return text;
}

void ovkdbglog::_rotate() {
    // A path not registered for rotation is not renamed; the caller then reopens it truncated.
    if (g_dbglog_rotation.find(m_path) == g_dbglog_rotation.end()) return;
    // Shift every copy one place up (the oldest falls off), so the newest copy is never overwritten.
    const std::uint32_t count = g_dbglog_max_count;
    // With count 10, renames go 8 to 9, 7 to 8 and so on down to 0 to 1, then the live file
    // becomes copy 0; the old copy 9 is replaced.
    for (std::uint32_t i = count; i-- > 1;) {
        const std::string from = m_path + std::to_string(i - 1);
        const std::string to = m_path + std::to_string(i);
        ::rename(from.c_str(), to.c_str());
    }
    if (count > 0) ::rename(m_path.c_str(), (m_path + "0").c_str());
}

}  // namespace ovkcppbase
