// MD5 (RFC 1321) for the SMTP client's CRAM-MD5 and DIGEST-MD5 logins: init, update, finalize, then the raw
// or hexadecimal digest; misuse prints a message on standard error and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ovkproduct {

class MD5 {
  public:
    MD5() { init(); }

    void init();
    void update(const void* data, std::size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    void finalize();
    // A new 16-byte copy of the digest; null before finalize.
    std::unique_ptr<unsigned char[]> raw_digest() const;
    // 32 lower-case hexadecimal digits; empty before finalize.
    std::string hex_digest() const;

    // One-shot forms of the above.
    static std::string raw_of(std::string_view bytes);
    static std::string hex_of(std::string_view bytes);

  private:
    void transform(const unsigned char block[64]);
    static void decode(std::uint32_t out[16], const unsigned char block[64]);

    std::uint32_t state[4];
    std::uint32_t count[2];
    unsigned char buffer[64];
    unsigned char digest[16];
    bool finalized;
};

}  // namespace ovkproduct
