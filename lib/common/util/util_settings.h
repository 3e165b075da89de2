// The user's settings that are not proxy settings: the mail servers of the feedback mailer with the hosts
// it accepts, the feedback account, and the update server; read from the per-user settings file with one
// environment variable overriding each key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovkproduct {

// One row of the mail-server table: the part of an account after "@", its SMTP server and how to secure it.
struct mail_server {
    std::string domain;
    std::string host;
    unsigned short port;
    int kind;  // 0 none, 1 implicit TLS, 2 STARTTLS
};

// A server host that mail may go to, with the attachment limit of that server in MiB.
struct accepted_host {
    std::string host;
    std::uint32_t limit_mib;
};

class util_settings {
  public:
    // The file inside the per-user configuration directory ($XDG_CONFIG_HOME/zandrel).
    static constexpr const char* file_name = "settings.xml";
    // Attachment limit of every accepted host unless its row names another.
    static constexpr std::uint32_t default_limit_mib = 3072;
    static constexpr unsigned short default_update_port = 80;

    // The process's settings, read on first use from the settings file and the environment; never
    // changes afterwards. Any thread.
    static const util_settings& get();
    // Reads the settings now from file (a missing file gives the defaults) and the environment overrides:
    // ZANDREL_MAIL_SERVERS ("domain=host:port:kind[:limit];..."), ZANDREL_FEEDBACK_ACCOUNT,
    // ZANDREL_FEEDBACK_PASSWORD and ZANDREL_UPDATE_SERVER ("host[:port]"). A file is refused as a whole,
    // with a log line naming the rule, when its group or others may write it, it belongs to another user
    // than this one or root, it exceeds 1 MiB, or it holds a password that its group or others may read (a
    // symbolic link is judged by the file it names). Any thread.
    static util_settings read(const std::string& file);
    // <config dir>/settings.xml; empty when the configuration directory cannot be made.
    static std::string default_path();

    // Every row, in order. By default four rows whose ports and kinds are 465/1, 587/2, 25/0 and 465/1
    // and whose domains and hosts are empty (a row without domain or host serves no account). A row of
    // the file or the environment without port or kind takes those of the default row at its position.
    const std::vector<mail_server>& mail_servers() const { return m_mail_servers; }
    // The hosts of the rows that name one, each with its attachment limit.
    const std::vector<accepted_host>& accepted_hosts() const { return m_accepted_hosts; }
    // Empty unless configured; the mailer refuses to send without an account.
    const std::string& feedback_account() const { return m_feedback_account; }
    const std::string& feedback_password() const { return m_feedback_password; }
    // The version check's server; the host is empty unless configured.
    const std::string& update_host() const { return m_update_host; }
    unsigned short update_port() const { return m_update_port; }
    // Why the settings file was not used: its path and the rule that refused it, or that it is not readable
    // as settings; empty when it was read or there is none.
    const std::string& file_problem() const { return m_file_problem; }

  private:
    util_settings();
    void _read_file(const std::string& file);
    // Records and logs why file is not used.
    void _not_used(const std::string& file, const std::string& why);
    void _read_environment();
    bool _set_mail_servers(const std::string& text, const char* origin);
    bool _set_update_server(const std::string& text, const char* origin);

    std::vector<mail_server> m_mail_servers;
    std::vector<accepted_host> m_accepted_hosts;
    std::string m_feedback_account;
    std::string m_feedback_password;
    std::string m_update_host;
    unsigned short m_update_port = default_update_port;
    std::string m_file_problem;
};

}  // namespace ovkproduct
