// The user's settings that are not proxy settings: the mail servers of the feedback mailer with the hosts
// it accepts, the feedback account, and the update server; read from the per-user settings file with one
// environment variable overriding each key.
#include "common/util/util_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "ovkdbglog/ovkdbglog.h"
#include "platform/linux_process.h"
#include "platform/regular_file.h"
#include "platform/xml_navigator.h"

namespace ovkproduct {

namespace {

constexpr const char* root_name = "settings";
// Far above any real settings file; bounds what a broken or hostile file can make us hold.
constexpr std::size_t max_file_size = 1024 * 1024;

// The ports and security kinds of the four documented rows; their domains and hosts are configuration.
const mail_server k_default_rows[] = {
    {"", "", 465, 1},
    {"", "", 587, 2},
    {"", "", 25, 0},
    {"", "", 465, 1},
};

template <typename T>
bool parse_number(const std::string& text, T low, T high, T& out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// "domain=host[:port[:kind[:limit]]]"; a missing port or kind is the default row's at position index.
bool parse_row(const std::string& text, std::size_t index, mail_server& row, std::uint32_t& limit) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    const std::vector<std::string> fields = split(text.substr(equals + 1), ':');
    if (fields.size() > 4 || fields[0].empty()) return false;
    const mail_server& fallback = k_default_rows[std::min<std::size_t>(index, std::size(k_default_rows) - 1)];
    row = {text.substr(0, equals), fields[0], fallback.port, fallback.kind};
    limit = util_settings::default_limit_mib;
    if (fields.size() > 1 && !parse_number<unsigned short>(fields[1], 1, 65535, row.port)) return false;
    if (fields.size() > 2 && !parse_number(fields[2], 0, 2, row.kind)) return false;
    if (fields.size() > 3 && !parse_number<std::uint32_t>(fields[3], 1, UINT32_MAX, limit)) return false;
    return true;
}

// The text of a child element of the root; an absent or empty element leaves value unchanged.
bool read_element(ovkplatform::xml_navigator& xml, const char* name, std::string& value) {
    xml.reset_position();
    std::string text;
    if (!xml.find_element(name) || !xml.element_text(text) || text.empty()) return false;
    value = text;
    return true;
}

enum class file_state { absent, unreadable, refused, loaded };

// The rules a settings file is refused by, each as the end of a sentence about the file.
const char k_too_big[] = "is larger than 1048576 bytes; file ignored";
const char k_password_readable[] =
    "holds a password and its group or others may read it; file ignored, make it mode 0600";
// Not a rule broken: the file cannot be read as settings at all.
const char k_unreadable[] = "is not readable as <settings>; defaults used";

// The rule the file whose status is st breaks; empty when it breaks none. Anyone who may change the file
// could send the mail, and the password with it, to a server of theirs: its group or others, or an owner
// other than us or root.
std::string broken_rule(const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "may be changed by its group or others; file ignored, make it mode 0600";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "belongs to uid " + std::to_string(st.st_uid) + ", neither this user (uid " +
               std::to_string(::geteuid()) + ") nor root; file ignored";
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_file_size) return k_too_big;
    return {};
}

// Opens the file once and judges that descriptor, so the file checked is the file read and a rename in
// between cannot swap it; a link is judged by the file it names. A refused file's rule goes to rule.
file_state load_file(const std::string& path, std::string& text, struct stat& st, std::string& rule) {
    const ovkplatform::regular_file file(path);
    if (file.what() == ovkplatform::regular_file::state::cannot_open)
        return file.error() == ENOENT ? file_state::absent : file_state::unreadable;
    if (file.what() != ovkplatform::regular_file::state::open) return file_state::unreadable;
    st = file.status();
    if (rule = broken_rule(st); !rule.empty()) return file_state::refused;
    // Read to the end, not just st_size bytes: a file that grew since fstat must still stop at the limit.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_state::unreadable;
        if (n == 0) return file_state::loaded;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_file_size) {
            rule = k_too_big;
            return file_state::refused;
        }
    }
}

const char* environment(const char* name) {
    return std::getenv(name);
}

}  // namespace

util_settings::util_settings() : m_mail_servers(std::begin(k_default_rows), std::end(k_default_rows)) {}

const util_settings& util_settings::get() {
    static const util_settings settings = read(default_path());
    return settings;
}

std::string util_settings::default_path() {
    const std::string dir = ovkplatform::linux_process::config_dir();
    return dir.empty() ? std::string() : dir + "/" + file_name;
}

util_settings util_settings::read(const std::string& file) {
    util_settings settings;
    settings._read_file(file);
    settings._read_environment();
    return settings;
}

void util_settings::_read_file(const std::string& file) {
    if (file.empty()) return;
    std::string text;
    std::string rule;
    struct stat st {};
    switch (load_file(file, text, st, rule)) {
        case file_state::absent:
            return;
        case file_state::refused:
            return _not_used(file, rule);
        case file_state::unreadable:
            return _not_used(file, k_unreadable);
        case file_state::loaded:
            break;
    }
    // The navigator, not ovkxmlobj::setdoc: that logs the whole text on a parse error, password included.
    ovkplatform::xml_navigator xml;
    const bool parsed = xml.parse(text);
    if (!parsed || !xml.find_element(root_name) || !xml.enter_element()) {
        if (!parsed) OVK_LOG("Load '%s' failed <%s>", file.c_str(), xml.result_text().c_str());
        return _not_used(file, k_unreadable);
    }
    std::string password;
    if (read_element(xml, "feedback_password", password) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return _not_used(file, k_password_readable);
    }
    m_feedback_password = password;
    std::string value;
    if (read_element(xml, "mail_servers", value)) _set_mail_servers(value, file.c_str());
    if (read_element(xml, "update_server", value)) _set_update_server(value, file.c_str());
    read_element(xml, "feedback_account", m_feedback_account);
}

void util_settings::_not_used(const std::string& file, const std::string& why) {
    m_file_problem = "settings file '" + file + "' " + why;
    OVK_LOG("%s", m_file_problem.c_str());
}

void util_settings::_read_environment() {
    if (const char* value = environment("ZANDREL_MAIL_SERVERS"))
        _set_mail_servers(value, "ZANDREL_MAIL_SERVERS");
    if (const char* value = environment("ZANDREL_UPDATE_SERVER"))
        _set_update_server(value, "ZANDREL_UPDATE_SERVER");
    if (const char* value = environment("ZANDREL_FEEDBACK_ACCOUNT")) m_feedback_account = value;
    if (const char* value = environment("ZANDREL_FEEDBACK_PASSWORD")) m_feedback_password = value;
}

// The whole table or nothing: one bad row leaves the table as it was, so a typo never half-applies.
bool util_settings::_set_mail_servers(const std::string& text, const char* origin) {
    std::vector<mail_server> rows;
    std::vector<accepted_host> hosts;
    for (const std::string& piece : split(text, ';')) {
        if (piece.empty()) continue;
        mail_server row;
        std::uint32_t limit = 0;
        if (!parse_row(piece, rows.size(), row, limit)) {
            OVK_LOG("mail server row '%s' of %s is not domain=host[:port[:kind[:limit]]]; table unchanged",
                    piece.c_str(), origin);
            return false;
        }
        const bool known = std::any_of(hosts.begin(), hosts.end(),
                                       [&](const accepted_host& h) { return h.host == row.host; });
        if (!known) hosts.push_back({row.host, limit});
        rows.push_back(std::move(row));
    }
    m_mail_servers = std::move(rows);
    m_accepted_hosts = std::move(hosts);
    return true;
}

bool util_settings::_set_update_server(const std::string& text, const char* origin) {
    const auto colon = text.rfind(':');
    unsigned short port = default_update_port;
    if (colon != std::string::npos && !parse_number<unsigned short>(text.substr(colon + 1), 1, 65535, port)) {
        OVK_LOG("update server '%s' of %s is not host[:port]; ignored", text.c_str(), origin);
        return false;
    }
    m_update_host = text.substr(0, colon);
    m_update_port = port;
    return true;
}

}  // namespace ovkproduct
