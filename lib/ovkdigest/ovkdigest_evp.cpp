// The argument checks shared by every digest member and the one-shot OpenSSL digest; a failure comes back
// as the text of the line that the calling member logs under its own name.
#include "ovkdigest/ovkdigest_evp.h"

#include <openssl/err.h>

#include <cstdio>

namespace ovkcppbase {

int ovkdigest_evp::check(const void* data, std::uint32_t datasize, std::uint32_t datalen, const void* hash,
                         std::uint32_t hashsize, std::uint32_t digest_size, std::string& why) {
    char text[256];
    if (data == nullptr) {
        why = "invalid parameter[data is NULL]";
        return -1;
    }
    if (datasize < datalen) {
        std::snprintf(text, sizeof(text), "invalid parameter[datasize '%u' is less than datalen '%u']",
                      datasize, datalen);
        why = text;
        return -1;
    }
    if (hash == nullptr) {
        why = "invalid parameter[hash is NULL]";
        return -1;
    }
    // A smaller buffer would be overrun by the digest.
    if (hashsize < digest_size) {
        std::snprintf(text, sizeof(text), "invalid parameter[hashsize '%u' is less than digest size '%u']",
                      hashsize, digest_size);
        why = text;
        return -1;
    }
    return 0;
}

int ovkdigest_evp::digest(const EVP_MD* md, const void* data, std::uint32_t datasize, std::uint32_t datalen,
                          void* hash, std::uint32_t hashsize, std::uint32_t* hashlen, std::string& why) {
    const int size = md != nullptr ? EVP_MD_get_size(md) : -1;
    if (size <= 0) {
        why = "invalid parameter[digest is not available]";
        return -1;
    }
    if (check(data, datasize, datalen, hash, hashsize, static_cast<std::uint32_t>(size), why) != 0) return -1;
    unsigned int written = 0;
    if (EVP_Digest(data, datalen, static_cast<unsigned char*>(hash), &written, md, nullptr) != 1) {
        char error[256];
        ERR_error_string_n(ERR_get_error(), error, sizeof(error));
        char text[512];
        std::snprintf(text, sizeof(text), "EVP_Digest '%u' len data failed <%s>", datalen, error);
        why = text;
        return -1;
    }
    if (hashlen != nullptr) *hashlen = written;
    return 0;
}

}  // namespace ovkcppbase
