// The SHA family digest members: SHA-1 ("algid.sha1", 20 bytes), SHA-256 ("algid.sha256", 32 bytes) and
// SHA-512 ("algid.sha512", 64 bytes).
#pragma once

#include <cstdint>

namespace ovkcppbase {

class ovkdigest_sha1 {
  public:
    static int digest1(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                       std::uint32_t hashsize, std::uint32_t* hashlen = nullptr);
    static int digest256(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                         std::uint32_t hashsize, std::uint32_t* hashlen = nullptr);
    static int digest512(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                         std::uint32_t hashsize, std::uint32_t* hashlen = nullptr);
};

}  // namespace ovkcppbase
