// The SMTP client's failure: one numeric error code, whose text ErrorText gives, and the server's own words
// when the failure is its refusal, or the reason of the layer below (lookup, socket, TLS) that failed.
#pragma once

#include <string>
#include <utility>

namespace ovkproduct {

class ECSmtp {
  public:
    explicit ECSmtp(int code, std::string server_reply = {})
        : m_code(code), m_server_reply(std::move(server_reply)) {}
    // A failure below the dialogue, with that layer's reason: "connect to smtp.example.com:25: Connection
    // refused".
    static ECSmtp because(int code, std::string layer_reason);

    int GetErrorNum() const { return m_code; }
    // The code's text; "Undefined error id" for a code without one.
    std::string ErrorText() const { return ErrorText(m_code); }
    static std::string ErrorText(int code);
    // What the user is told: the code's text, and after a refusal the step and the server's own words, or
    // after a failure below the dialogue the code's text and that layer's reason.
    std::string Reason() const;

    // A header field, address or account holding CR, LF or another control character; refused before
    // anything is connected so that no caller text can add header fields or SMTP commands.
    static constexpr int invalid_header_text = 210;
    // A reply line over 4 KiB, CR LF included, or a reply over 64 KiB: the server is broken or hostile.
    static constexpr int reply_too_long = 418;
    // The send was given up from outside (the user closed the dialog or quit) while it waited.
    static constexpr int cancelled = 419;
    // The server answered the password with a temporary failure (4xx): the login may be right.
    static constexpr int login_deferred = 420;
    // A login challenge that is not base64; the client answers it with a cancel, not a response.
    static constexpr int invalid_challenge = 421;
    // The server's DIGEST-MD5 proof (rspauth) does not match the password: it may not be the server.
    static constexpr int proof_rejected = 422;
    // An attachment that is there but cannot be read: a directory, a FIFO, a device, or no permission.
    static constexpr int attachment_unreadable = 423;

  private:
    int m_code;
    // The reply that refused the step, its code and text on one line; empty when no reply refused it.
    std::string m_server_reply;
    // Why the layer below failed; empty when the code's text says it all.
    std::string m_layer_reason;
};

}  // namespace ovkproduct
