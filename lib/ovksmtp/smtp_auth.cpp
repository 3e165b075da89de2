// The texts of the SMTP login mechanisms PLAIN (RFC 4616), CRAM-MD5 (RFC 2195) and DIGEST-MD5 (RFC 2831,
// qop auth), computed with the client's own MD5.
#include "ovksmtp/smtp_auth.h"

#include "ovksmtp/MD5.h"

namespace ovkproduct {

// The login is written twice, once as the identity to act as and once as the identity that
// authenticates.
std::string smtp_auth::plain(std::string_view login, std::string_view password) {
    std::string text(login);
    text += '\0';
    text += login;
    text += '\0';
    text += password;
    return text;
}

std::string smtp_auth::cram_md5(std::string_view login, std::string_view password,
                                std::string_view challenge) {
    // This is the HMAC key. A password over 64 bytes is replaced by its 16-byte MD5, and the key
    // is then padded with NULs to the 64-byte block.
    std::string key = password.size() > 64 ? MD5::raw_of(password) : std::string(password);
    key.resize(64, '\0');
    std::string inner_pad = key;
    std::string outer_pad = key;
    for (std::size_t i = 0; i < 64; ++i) {
        inner_pad[i] = static_cast<char>(inner_pad[i] ^ 0x36);
        outer_pad[i] = static_cast<char>(outer_pad[i] ^ 0x5c);
    }
    const std::string inner = MD5::raw_of(inner_pad + std::string(challenge));
    // The outer hash runs over the outer pad followed by the raw inner hash. Only this final
    // digest is written in hexadecimal.
    return std::string(login) + " " + MD5::hex_of(outer_pad + inner);
}

// The value starts past the word, "=" and the opening quote, and runs to the next quote.
bool smtp_auth::_quoted_value(std::string_view text, std::string_view word, std::string& value,
                              bool& present) {
    const auto at = text.find(word);
    present = at != std::string_view::npos;
    if (!present) return true;
    // This skips the word and two further characters, taken to be =". For example, in
    // nonce="abc",qop="auth" the value runs from a up to the next quote, giving abc.
    const auto start = at + word.size() + 2;
    if (start > text.size()) return false;
    const auto end = text.find('"', start);
    if (end == std::string_view::npos) return false;
    value = std::string(text.substr(start, end - start));
    return true;
}

bool smtp_auth::parse_challenge(std::string_view challenge, std::string& nonce, std::string& realm) {
    bool present = false;
    if (!_quoted_value(challenge, "nonce", nonce, present) || !present) return false;
    // The realm is cleared first, so an absent realm leaves it empty and digest_reply then omits
    // it. A realm without its closing quote fails the whole parse.
    realm.clear();
    return _quoted_value(challenge, "realm", realm, present);
}

// A1 is the raw 16-byte MD5 of login:realm:password, followed by ":nonce:cnonce". HA2 hashes the
// prefix with the URI. The result is the hex MD5 of HA1:nonce:nc:cnonce:qop:HA2.
std::string smtp_auth::digest_value(const digest_input& in, std::string_view a2_prefix) {
    const std::string a1 =
        MD5::raw_of(in.login + ":" + in.realm + ":" + in.password) + ":" + in.nonce + ":" + in.cnonce;
    const std::string ha1 = MD5::hex_of(a1);
    const std::string ha2 = MD5::hex_of(std::string(a2_prefix) + in.uri);
    return MD5::hex_of(ha1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":" + in.qop + ":" + ha2);
}

std::string smtp_auth::digest_reply(const digest_input& in) {
    // nc, response and qop go unquoted, and every other value is quoted.
    std::string text = "charset=utf-8,username=\"" + in.login + "\"";
    if (!in.realm.empty()) text += ",realm=\"" + in.realm + "\"";
    text += ",nonce=\"" + in.nonce + "\"";
    text += ",nc=" + in.nc;
    text += ",cnonce=\"" + in.cnonce + "\"";
    text += ",digest-uri=\"" + in.uri + "\"";
    text += ",response=" + digest_value(in, "AUTHENTICATE:");
    text += ",qop=" + in.qop;
    return text;
}

// The value runs to the next comma, CR, LF or the end of the reply. For example,
// rspauth="ab12",x=1 gives ab12.
std::string smtp_auth::rspauth_of(std::string_view reply) {
    constexpr std::string_view word = "rspauth=";
    const auto at = reply.find(word);
    if (at == std::string_view::npos) return {};
    const auto start = at + word.size();
    const auto end = reply.find_first_of(",\r\n", start);
    std::string value(
        reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Quotes are removed only when both the first and the last character are quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace ovkproduct
