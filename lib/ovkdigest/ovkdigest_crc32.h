// The CRC-32 member ("algid.crc32"): the standard reflected CRC-32 (polynomial 0x04C11DB7, as in zip and
// PNG), written as 4 bytes, most significant first.
#pragma once

#include <cstdint>

namespace ovkcppbase {

class ovkdigest_crc32 {
  public:
    static int digest(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                      std::uint32_t hashsize, std::uint32_t* hashlen = nullptr);
};

}  // namespace ovkcppbase
