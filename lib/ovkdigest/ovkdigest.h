// One-shot digests of a byte buffer chosen by algorithm id: "algid.md5", "algid.sha1", "algid.sha256",
// "algid.sha512" and "algid.crc32".
#pragma once

#include <cstdint>
#include <string>

namespace ovkcppbase {

class ovkdigest {
  public:
    // Digests the first datalen bytes of data (datasize bytes long) into hash (hashsize bytes long) with
    // the member that algid names (exact, case-sensitive); hashlen, when given, receives the digest size.
    static int digest(const std::string& algid, const void* data, std::uint32_t datasize,
                      std::uint32_t datalen, void* hash, std::uint32_t hashsize,
                      std::uint32_t* hashlen = nullptr);
};

}  // namespace ovkcppbase
