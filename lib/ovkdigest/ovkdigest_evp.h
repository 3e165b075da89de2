// The argument checks shared by every digest member and the one-shot OpenSSL digest; a failure comes back
// as the text of the line that the calling member logs under its own name.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace ovkcppbase {

class ovkdigest_evp {
  public:
    // 0 when data and hash are given, datalen fits in datasize and hashsize holds digest_size bytes;
    // otherwise -1 with why set.
    static int check(const void* data, std::uint32_t datasize, std::uint32_t datalen, const void* hash,
                     std::uint32_t hashsize, std::uint32_t digest_size, std::string& why);
    // check, then one EVP_Digest of the first datalen bytes of data into hash.
    static int digest(const EVP_MD* md, const void* data, std::uint32_t datasize, std::uint32_t datalen,
                      void* hash, std::uint32_t hashsize, std::uint32_t* hashlen, std::string& why);
};

}  // namespace ovkcppbase
