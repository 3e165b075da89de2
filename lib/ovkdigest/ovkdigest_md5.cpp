// The MD5 digest member ("algid.md5", 16 bytes).
#include "ovkdigest/ovkdigest_md5.h"

#include <string>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkdigest/ovkdigest_evp.h"

namespace ovkcppbase {

// Hands EVP_md5 to the shared helper, which requires a hashsize of at least 16, logs the helper's
// reason on failure and sets hashlen only on success.
int ovkdigest_md5::digest(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                          std::uint32_t hashsize, std::uint32_t* hashlen) {
    std::string why;
    if (ovkdigest_evp::digest(EVP_md5(), data, datasize, datalen, hash, hashsize, hashlen, why) != 0) {
        OVK_LOG("%s", why.c_str());
        return -1;
    }
    return 0;
}

}  // namespace ovkcppbase
