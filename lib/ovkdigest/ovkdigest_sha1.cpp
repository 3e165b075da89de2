// The SHA family digest members: SHA-1 ("algid.sha1", 20 bytes), SHA-256 ("algid.sha256", 32 bytes) and
// SHA-512 ("algid.sha512", 64 bytes).
#include "ovkdigest/ovkdigest_sha1.h"

#include <string>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkdigest/ovkdigest_evp.h"

namespace ovkcppbase {

// Same path as the MD5 member with EVP_sha1; hashsize must hold 20 bytes.
int ovkdigest_sha1::digest1(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                            std::uint32_t hashsize, std::uint32_t* hashlen) {
    std::string why;
    // The reason comes from the helper, so the log line names the failed check or the EVP_Digest
    // error, not this member.
    if (ovkdigest_evp::digest(EVP_sha1(), data, datasize, datalen, hash, hashsize, hashlen, why) != 0) {
        OVK_LOG("%s", why.c_str());
        return -1;
    }
    return 0;
}

// SHA-256 through the same helper; a 20-byte buffer that serves digest1 fails here, as 32 bytes
// are needed.
int ovkdigest_sha1::digest256(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                              std::uint32_t hashsize, std::uint32_t* hashlen) {
    std::string why;
    if (ovkdigest_evp::digest(EVP_sha256(), data, datasize, datalen, hash, hashsize, hashlen, why) != 0) {
        OVK_LOG("%s", why.c_str());
        return -1;
    }
    return 0;
}

// SHA-512 needs 64 bytes of hash; a 32-byte buffer fails the helper's size check before any
// hashing.
int ovkdigest_sha1::digest512(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                              std::uint32_t hashsize, std::uint32_t* hashlen) {
    std::string why;
    if (ovkdigest_evp::digest(EVP_sha512(), data, datasize, datalen, hash, hashsize, hashlen, why) != 0) {
        OVK_LOG("%s", why.c_str());
        return -1;
    }
    return 0;
}

}  // namespace ovkcppbase
