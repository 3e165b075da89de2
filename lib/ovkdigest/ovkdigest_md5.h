// The MD5 digest member ("algid.md5", 16 bytes).
#pragma once

#include <cstdint>

namespace ovkcppbase {

class ovkdigest_md5 {
  public:
    static int digest(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                      std::uint32_t hashsize, std::uint32_t* hashlen = nullptr);
};

}  // namespace ovkcppbase
