// The feedback mailer: sends one mail through the SMTP server that the mail-server table names for the
// sending account's domain.
#include "common/smtp/smtp_email.h"

#include <exception>
#include <new>
#include <utility>

#include "common/util/util_settings.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovksmtp/CSmtp.h"
#include "ovkstring/ovkstring.h"

namespace ovkproduct {

namespace {

// The table counts implicit TLS as 1 and STARTTLS as 2; the client the other way round.
int client_security(int kind) {
    // The table's 1 (implicit TLS) becomes the client's 2 and its 2 (STARTTLS) becomes the
    // client's 1. Any other kind, 0 included, gives 0.
    if (kind == 1) return 2;
    if (kind == 2) return 1;
    return 0;
}

// The text is stored only when the caller passed a pointer. The result is always -1, so every
// failure path can end with return fail(...).
int fail(std::string* error_text, const std::string& text) {
    if (error_text != nullptr) *error_text = text;
    return -1;
}

}  // namespace

const std::map<std::string, smtp_email::_st_smtp_server>& smtp_email::m_smtp_servers() {
    // The table is built once, on the first call, from the settings as they stand then. A
    // function-local static makes that first build safe when several threads call at once.
    static const std::map<std::string, _st_smtp_server> table = [] {
        std::map<std::string, _st_smtp_server> rows;
        for (const mail_server& row : util_settings::get().mail_servers()) {
            // Rows without a domain or a host are skipped, so an empty host from _server_host
            // always means the domain has no row.
            if (row.domain.empty() || row.host.empty()) continue;
            // emplace leaves an existing key alone, so for a repeated domain the row met first is
            // kept.
            rows.emplace(row.domain, _st_smtp_server{row.domain, row.host, row.port, row.kind});
        }
        return rows;
    }();
    return table;
}

std::string smtp_email::_server_host(const std::string& domain) {
    const auto it = m_smtp_servers().find(domain);
    return it == m_smtp_servers().end() ? std::string() : it->second.host;
}

int smtp_email::sendto(const std::string& account, const std::string& password,
                       const std::string& sender_name, const std::string& mailto, const std::string& title,
                       const std::string& content, const std::vector<std::string>& attachments,
                       std::string* error_text, std::shared_ptr<const smtp_cancel> cancel) try {
    if (account.empty()) {
        OVK_LOG(
            "no feedback account configured (feedback_account in settings.xml or ZANDREL_FEEDBACK_ACCOUNT)");
        return fail(error_text, "No feedback account configured");
    }
    std::vector<std::string> pieces;
    // The whole account is split on "@". Anything other than exactly two pieces is refused below,
    // so pieces[0] and pieces[1] are safe to index afterwards.
    if (ovkcppbase::ovkstring::extract(account, "@", pieces) != 0) {
        OVK_LOG("ovkstring::extract failed");
        return fail(error_text, "ovkstring::extract failed");
    }
    if (pieces.size() != 2) {
        OVK_LOG("invalid email addr format '%s'", account.c_str());
        return fail(error_text, "invalid email addr format '" + account + "'");
    }
    // An unknown domain is not refused here. The client gets an empty server, port 0 and security
    // 0, and SendMail reports that failure.
    const auto row = m_smtp_servers().find(pieces[1]);
    const bool known = row != m_smtp_servers().end();
    try {
        CSmtp smtp;
        // The accepted hosts and their size limits are re-read from the settings for every send.
        for (const accepted_host& host : util_settings::get().accepted_hosts()) {
            smtp.m_accepted_hosts.emplace(host.host, host.limit_mib);
        }
        smtp.m_charset = "UTF-8";
        smtp.m_server = known ? row->second.host : std::string();
        smtp.m_port = known ? row->second.port : 0;
        smtp.m_authenticate = true;
        smtp.m_security = known ? client_security(row->second.kind) : 0;
        smtp.m_login = pieces[0];
        smtp.m_password = password;
        smtp.m_sender_name = sender_name;
        smtp.m_mail_from = account;
        // sender_name serves as both the display name and the Reply-To, as the header describes.
        smtp.m_reply_to = sender_name;
        smtp.m_subject = title;
        smtp.AddRecipient(mailto);
        smtp.m_priority = 3;
        smtp.m_cancel = std::move(cancel);
        smtp.AddMessageLine(content);
        for (const std::string& path : attachments) smtp.AddAttachment(path);
        // SendMail reports failure by throwing ECSmtp, so reaching the return 0 below means the
        // server accepted the mail.
        smtp.SendMail();
    } catch (const ECSmtp& e) {
        // Only the reason, the addresses and the server are logged, never the password or the
        // content.
        OVK_LOG("Csmtp failed <%s> with mailfrom '%s' and mailto '%s' and server '%s:%u'", e.Reason().c_str(),
                account.c_str(), mailto.c_str(), known ? row->second.host.c_str() : "",
                known ? row->second.port : 0U);
        return fail(error_text, e.Reason());
    }
    return 0;
} catch (const std::bad_alloc&) {
    // The caller learns of a failure only through the result; nothing may escape to its thread.
    OVK_LOG("Csmtp failed <out of memory> with mailfrom '%s' and mailto '%s'", account.c_str(),
            mailto.c_str());
    return fail(error_text, ECSmtp::ErrorText(408));
} catch (const std::exception& e) {
    OVK_LOG("Csmtp failed <%s> with mailfrom '%s' and mailto '%s'", e.what(), account.c_str(),
            mailto.c_str());
    // Any other standard exception is turned into a -1 result with its what() text, so nothing
    // escapes to the caller.
    return fail(error_text, std::string("Unexpected failure: ") + e.what());
}

}  // namespace ovkproduct
