// The feedback mailer: sends one mail through the SMTP server that the mail-server table names for the
// sending account's domain.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ovkproduct {

class smtp_cancel;

class smtp_email {
  public:
    smtp_email() = delete;

    // One row of the table: the mail domain, its SMTP server and how to secure it (0 no TLS, 1 implicit
    // TLS, 2 STARTTLS).
    struct _st_smtp_server {
        std::string domain;
        std::string host;
        unsigned short port;
        int kind;
    };

    // The mail-server table by domain (exact, case-sensitive), from the settings' rows that name a domain
    // and a host; the first row of a domain wins. Read once, never changed.
    static const std::map<std::string, _st_smtp_server>& m_smtp_servers();
    // The server host of the domain's row; empty when the domain has none.
    static std::string _server_host(const std::string& domain);

    // Sends content (its line breaks separate body lines) under title from account to mailto, with
    // sender_name as the From display name and the Reply-To address, and the attachments (regular files,
    // sent under their base names). The login is the part of account before "@". Blocks the calling thread
    // for the whole exchange. 0 when the server accepted the mail (the QUIT after it waits 2 s at most), -1
    // otherwise; then error_text, when given, receives the reason, with the server's code and text when it
    // refused; nothing is thrown. Failures are logged with the reason and the addresses,
    // never the content or the password. cancel, when given, lets another thread end the send at once (it
    // then fails as "Send cancelled").
    static int sendto(const std::string& account, const std::string& password, const std::string& sender_name,
                      const std::string& mailto, const std::string& title, const std::string& content,
                      const std::vector<std::string>& attachments, std::string* error_text = nullptr,
                      std::shared_ptr<const smtp_cancel> cancel = nullptr);
};

}  // namespace ovkproduct
