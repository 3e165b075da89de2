// The user's settings that are not proxy settings: the mail servers of the feedback mailer with the hosts
// it accepts, the feedback account, and the update server; read from the per-user settings file with one
// environment variable overriding each key.
#include "common/util/util_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkxmlobj/ovkxmlobj.h"
#include "platform/linux_process.h"

namespace ovkproduct {

namespace {

constexpr const char* root_path = "/settings";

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
bool read_element(ovkcppbase::ovkxmlobj& xml, const char* name, std::string& value) {
    if (!xml.node.exists(name)) return false;
    std::string text;
    if (xml.node.get_value(name, text) != 0) return false;
    value = text;
    return true;
}

bool readable_by_others(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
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
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return;
    ovkcppbase::ovkxmlobj xml;
    if (xml.load(file) != 0 || xml.move(root_path, false) != 0) {
        OVK_LOG("settings file '%s' is not readable as <settings>; defaults used", file.c_str());
        return;
    }
    std::string password;
    if (read_element(xml, "feedback_password", password) && !password.empty() && readable_by_others(file)) {
        OVK_LOG(
            "settings file '%s' holds a password and its group or others may read it; file ignored, "
            "make it mode 0600",
            file.c_str());
        return;
    }
    m_feedback_password = password;
    std::string text;
    if (read_element(xml, "mail_servers", text)) _set_mail_servers(text, file.c_str());
    if (read_element(xml, "update_server", text)) _set_update_server(text, file.c_str());
    read_element(xml, "feedback_account", m_feedback_account);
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
