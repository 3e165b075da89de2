// The SMTP client's failure: one numeric error code, whose text ErrorText gives, and the server's own words
// when the failure is its refusal, or the reason of the layer below that failed.
#include "ovksmtp/ECSmtp.h"

#include <map>

namespace ovkproduct {

namespace {

// The map is built once, on the first call, as a function-local static, and every later call
// returns that same object. A key given twice in the list keeps its first text, so each named
// constant must differ from every literal code.
const std::map<int, const char*>& error_texts() {
    static const std::map<int, const char*> texts = {
        {100, "Unable to initialise winsock2"},
        {101, "Wrong version of the winsock2"},
        {102, "Function send() failed"},
        {103, "Function recv() failed"},
        {104, "Function connect failed"},
        {105, "Unable to determine remote server"},
        {106, "Invalid winsock2 socket"},
        {107, "Function hostname() failed"},
        {108, "Function ioctlsocket() failed"},
        {109, "Connection to the server failed"},
        {201, "Undefined mail sender"},
        {203, "Undefined at least one reciepent"},
        {204, "Undefined user login"},
        {205, "Undefined user password"},
        {206, "Invalid user login or password"},
        {207, "Server returned a bad digest MD5 response"},
        {208, "Unable to determine server name for digest MD5 response"},
        {ECSmtp::invalid_header_text, "Control character in a header field, address or account"},
        {300, "Server returned error after sending MAIL FROM"},
        {301, "Server returned error after sending EHLO"},
        {302, "Server returned error after sending AUTH PLAIN"},
        {303, "Server returned error after sending AUTH LOGIN"},
        {304, "Server returned error after sending AUTH CRAM-MD5"},
        {305, "Server returned error after sending AUTH DIGEST-MD5"},
        {306, "Server returned error after sending MD5 DIGEST"},
        {307, "Server returned error after sending DATA"},
        {308, "Server returned error after sending QUIT"},
        {309, "Server returned error after sending RCPT TO"},
        {310, "Error in message body"},
        {400, "Server has closed the connection"},
        {402, "Server not responding"},
        {403, "Server did not accept the connection in time"},
        {404, "Attachment file does not exist"},
        {405, "Message is too big"},
        {406, "Bad login or password"},
        {407, "Undefined xyz SMTP response"},
        {408, "Lack of memory"},
        {409, "time() error"},
        {413, "Server returned error after sending STARTTLS"},
        {414, "SSL problem"},
        {415, "Failed to send data block"},
        {416, "The STARTTLS command is not supported by the server"},
        {417, "AUTH LOGIN is not supported by the server"},
        {ECSmtp::reply_too_long, "Server reply is too long"},
        {ECSmtp::cancelled, "Send cancelled"},
        {ECSmtp::login_deferred, "Server cannot check the login now"},
        {ECSmtp::invalid_challenge, "Server sent a login challenge that is not valid base64"},
        {ECSmtp::proof_rejected, "Server's proof of the login was rejected (DIGEST-MD5 rspauth)"},
        {ECSmtp::attachment_unreadable, "Attachment cannot be read"},
        {900, "Unsupport smtp address"},
    };
    return texts;
}

}  // namespace

// Looks the code up in the shared table. For example, 999 has no entry, so it gives "Undefined
// error id", while 900 gives its own text.
std::string ECSmtp::ErrorText(int code) {
    const auto it = error_texts().find(code);
    // Both calls return the one static map, so comparing find's iterator with end() from the
    // second call is valid.
    return it == error_texts().end() ? "Undefined error id" : it->second;
}

// The server reply stays empty, so Reason takes its first branch and prints this reason after the
// code's text.
ECSmtp ECSmtp::because(int code, std::string layer_reason) {
    ECSmtp failure(code);
    failure.m_layer_reason = std::move(layer_reason);
    return failure;
}

// A server reply, when present, decides the form of the text. Otherwise the layer's reason follows
// the code's text after ": ". With neither, the bare text is returned. For example, code 309 with
// the reply "550 No such user" gives "Server returned error after sending RCPT TO: 550 No such
// user".
std::string ECSmtp::Reason() const {
    if (m_server_reply.empty())
        return m_layer_reason.empty() ? ErrorText() : ErrorText() + ": " + m_layer_reason;
    // The greeting is the only reply whose refusal has the time-out's code.
    const std::string step = m_code == 402 ? "Server refused the session" : ErrorText();
    // For code 402 with the reply "554 Go away", the result is "Server refused the session: 554 Go
    // away" rather than the time-out's text.
    return step + ": " + m_server_reply;
}

}  // namespace ovkproduct
