// A blocking SMTP client that sends one mail (a text body and file attachments) through one accepted
// server, in the clear, upgraded with STARTTLS or under TLS from the first byte; every failure is an
// ECSmtp carrying its error code.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovksmtp/ECSmtp.h"
#include "ovksmtp/smtp_cancel.h"

namespace ovkproduct {

// One command of the dialogue: its time-outs in seconds, the reply code it expects and the error code
// raised for any other reply.
struct SmtpCommandEntry {
    int command;
    int send_timeout;
    int recv_timeout;
    int valid_reply_code;
    int error;
};

enum SMTP_COMMAND {
    command_INIT = 0,
    command_EHLO,
    command_AUTHPLAIN,
    command_AUTHLOGIN,
    command_AUTHCRAMMD5,
    command_AUTHDIGESTMD5,
    command_DIGESTMD5,
    command_USER,
    command_PASSWORD,
    command_MAILFROM,
    command_RCPTTO,
    command_DATA,
    command_DATABLOCK,
    command_DATAEND,
    command_QUIT,
    command_STARTTLS
};

// The row of the command table for id, or null.
const SmtpCommandEntry* FindSmtpCommand(int id);
// Whether keyword stands in reply as a word: after '-', ' ' or '=', followed by ' ', '=' or CR LF;
// case-sensitive, never at the very start or the very end of the reply.
bool HasKeyword(const std::string& reply, const std::string& keyword);

// One object sends one mail from one thread. The caller fields are set before SendMail.
class CSmtp {
  public:
    // Reads the local host name. Raises 107.
    CSmtp();
    CSmtp(const CSmtp&) = delete;
    CSmtp& operator=(const CSmtp&) = delete;
    // Sends QUIT while connected (waiting at most 2 s for its reply), dropping any failure of it, and
    // releases everything; never throws.
    virtual ~CSmtp();

    void AddRecipient(const std::string& address) { m_recipients.push_back(address); }
    // A line of the body; its own line breaks (CR LF, LF or CR) separate lines too. The body arrives as
    // its lines joined, with the last one's line end or without one, as given.
    void AddMessageLine(const std::string& text) { m_message_lines.push_back(text); }
    void AddAttachment(const std::string& path) { m_attachments.push_back(path); }
    // Refuses a server that is not accepted (900) and header texts with control characters (210) before
    // connecting, connects and logs in when there is no connection yet, and sends the mail. The session
    // stays open after success; a failure closes it at once (see ConnectServer).
    void SendMail();
    // Opens the session: TCP, TLS when security asks for it (3 keeps m_security), greeting, EHLO, STARTTLS
    // (kind 1, or kind 0 when the server offers it), login when authenticate and the server offers AUTH.
    // Credentials are only sent under TLS. A failure closes the connection at once, with a QUIT only where
    // the server would read one as a command; the first failure is the one raised.
    bool ConnectServer(const std::string& server, unsigned short port, int security, bool authenticate);
    // QUIT while connected (its failure is raised; 2 s at most for all of it), then the TLS session and
    // the socket are closed, even when QUIT failed. Leaves neither; calling it again does nothing.
    void Disconnect();
    // The text of the last reply, every line of it.
    const std::string& last_reply() const { return m_recv_buf; }

    std::string m_local_host;
    std::string m_mail_from;
    std::string m_sender_name;
    std::string m_subject;
    std::string m_charset = "US-ASCII";
    std::string m_reply_to;
    std::string m_login;
    std::string m_password;
    std::string m_server;
    unsigned short m_port = 0;
    bool m_authenticate = true;
    int m_priority = 3;
    // 0 none, 1 STARTTLS, 2 implicit TLS.
    int m_security = 0;
    // Accepted server host to its attachment limit in MiB, given by the caller; a server not here is
    // refused (900).
    std::map<std::string, std::uint32_t> m_accepted_hosts;
    // When above 0, no single wait lasts longer than this many seconds (tests of silent servers).
    int m_wait_limit = 0;
    // When set, a cancel ends the wait in progress and every later one with ECSmtp::cancelled, so the
    // send fails within moments instead of after its time-outs.
    std::shared_ptr<const smtp_cancel> m_cancel;

  private:
    class attachment_file;
    using clock = std::chrono::steady_clock;
    // How one address's connect ended: code 0 connected, else the code to raise with the system's error
    // (403 and no error for the time-out).
    struct connect_outcome {
        int code = 0;
        int error = 0;
    };

    void SendEhlo();
    void SendStartTls();
    void SendQuit();
    void SendData(const SmtpCommandEntry* row);
    void ReceiveData(const SmtpCommandEntry* row);
    void SendData_SSL(SSL* ssl, const SmtpCommandEntry* row);
    void ReceiveData_SSL(SSL* ssl, const SmtpCommandEntry* row);
    void InitOpenSSL();
    void OpenSSLConnect();
    int ReadReply(const SmtpCommandEntry* row);
    void BuildHeader(std::string& buffer);

    void _send_command(int id);
    // _send_command bounded as QUIT is: a courtesy whose wait is short.
    void _send_bounded(int id);
    // The failure of a step that got reply, with code, instead of the one it expects.
    ECSmtp _refusal(const SmtpCommandEntry* row, int code, const std::string& reply) const;
    // reply as it may be shown (failure, trace): after a step that carried a credential, without any echo
    // of what the step sent or of the password.
    std::string _shown(const SmtpCommandEntry* row, const std::string& reply) const;
    // Cancels the login exchange under way ("*", RFC 4954) instead of answering the server's challenge,
    // and raises failure.
    [[noreturn]] void _refuse_challenge(const ECSmtp& failure);
    // Connects to the first of server's addresses that takes the connection. Raises the last address's
    // failure, with the socket closed.
    void _open_tcp(const std::string& server, unsigned short port);
    // The outcome of a connect that failed: code, to raise, and the system's error (none for the time-out).
    static connect_outcome _connect_failed(int code, int error) { return {code, error}; }
    // When the turn of an address that is not the last ends, for a connect that ends at end: a share of the
    // time left, so that the addresses after it get theirs.
    static clock::time_point _turn_end(clock::time_point end);
    // One connect to address, waiting until end at most; the socket stays open either way.
    connect_outcome _connect_to(const boost::asio::ip::tcp::endpoint& address, clock::time_point end);
    // The addresses of server with port, IPv4 ones first, looked up in the same wait as the cancel, so a
    // cancel ends it.
    std::vector<boost::asio::ip::tcp::endpoint> _resolve(const std::string& server,
                                                         unsigned short port) const;
    void _open_session(bool authenticate);
    void _login();
    void _login_plain();
    void _login_login();
    void _login_cram_md5();
    void _login_digest_md5();
    void _check_header_texts() const;
    void _check_attachments();
    void _send_message();
    void _send_attachment(const std::string& path);
    void _close_socket();
    void _close_after_failure();
    // The socket's readiness for events: above 0 ready, 0 timed out, below 0 failed (the system's error,
    // negated). Raises ECSmtp::cancelled once m_cancel is.
    int _wait(short events, int seconds, short& revents) const;
    // As _wait, until end.
    int _wait_until(short events, clock::time_point end, short& revents) const;
    // When a wait of seconds begun now ends: the wait limit and the send's deadline shorten it.
    clock::time_point _wait_end(int seconds) const;
    // Raises the failure of a _wait that gave ready (0 or below) while waiting (what for, and on whom): a
    // time-out (402) or a failed wait (109), with the reason.
    [[noreturn]] void _wait_failed(int ready, const std::string& waiting) const;
    void _trace_sent(const SmtpCommandEntry* row) const;
    void _trace_reply(const SmtpCommandEntry* row) const;
    // Logs the failure of a TLS call and gives its reason: the library's text, else the system's.
    std::string _ssl_failure(const char* call, int classification) const;

    std::string m_send_buf;
    std::string m_recv_buf;
    // "host:port" of the connection, as failure reasons name it.
    std::string m_peer;
    int m_socket = -1;
    bool m_connected = false;
    // Whether the server now waits for a command: after a complete reply that leaves it doing so, not
    // while a command or the message is on its way.
    bool m_may_quit = false;
    // No wait of the send lasts beyond this (the QUIT's bound).
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::vector<std::string> m_recipients;
    std::vector<std::string> m_attachments;
    std::vector<std::string> m_message_lines;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    // The multipart boundary of the mail being sent.
    std::string m_boundary;
    // The attachment bytes of the mail being sent, so far.
    std::uint64_t m_attachment_bytes = 0;
};

}  // namespace ovkproduct
