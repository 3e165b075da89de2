// The texts of the SMTP login mechanisms PLAIN (RFC 4616), CRAM-MD5 (RFC 2195) and DIGEST-MD5 (RFC 2831,
// qop auth), computed with the client's own MD5.
#pragma once

#include <string>
#include <string_view>

namespace ovkproduct {

class smtp_auth {
  public:
    smtp_auth() = delete;

    // The values a DIGEST-MD5 reply is made from.
    struct digest_input {
        std::string login;
        std::string password;
        std::string realm;
        std::string nonce;
        std::string cnonce;
        std::string nc;
        std::string qop;
        std::string uri;
    };

    // login NUL login NUL password: whatever the texts hold, the separators are real NUL bytes.
    static std::string plain(std::string_view login, std::string_view password);
    // "<login> <hex HMAC-MD5 of challenge keyed with password>"; a password longer than 64 bytes is
    // replaced by its MD5 as the key.
    static std::string cram_md5(std::string_view login, std::string_view password,
                                std::string_view challenge);
    // Takes nonce and realm from a decoded challenge (realm may be absent); false when the nonce is
    // missing or a value lacks its closing quote.
    static bool parse_challenge(std::string_view challenge, std::string& nonce, std::string& realm);
    // The hexadecimal response value; a2_prefix is "AUTHENTICATE:" for the client's response and ":" for
    // the rspauth that the server proves itself with.
    static std::string digest_value(const digest_input& in, std::string_view a2_prefix);
    // The digest reply text that goes base64-encoded to the server.
    static std::string digest_reply(const digest_input& in);
    // The rspauth value of a decoded server reply ("rspauth=<hex>"); empty when it has none.
    static std::string rspauth_of(std::string_view reply);

  private:
    static bool _quoted_value(std::string_view text, std::string_view word, std::string& value,
                              bool& present);
};

}  // namespace ovkproduct
