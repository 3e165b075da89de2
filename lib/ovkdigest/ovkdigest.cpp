// One-shot digests of a byte buffer chosen by algorithm id: "algid.md5", "algid.sha1", "algid.sha256",
// "algid.sha512" and "algid.crc32".
#include "ovkdigest/ovkdigest.h"

#include "ovkdbglog/ovkdbglog.h"
#include "ovkdigest/ovkdigest_crc32.h"
#include "ovkdigest/ovkdigest_md5.h"
#include "ovkdigest/ovkdigest_sha1.h"

namespace ovkcppbase {

// Compares algid against each id in turn and runs the first exact match; a member that fails has
// already logged its reason, and a second line here names the member, so one failure gives two log
// lines.
int ovkdigest::digest(const std::string& algid, const void* data, std::uint32_t datasize,
                      std::uint32_t datalen, void* hash, std::uint32_t hashsize, std::uint32_t* hashlen) {
    if (algid == "algid.md5") {
        if (ovkdigest_md5::digest(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            OVK_LOG("ovkdigest_md5::digest failed");
            return -1;
        }
        return 0;
    }
    if (algid == "algid.sha1") {
        if (ovkdigest_sha1::digest1(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            OVK_LOG("ovkdigest_sha1::digest1 failed");
            return -1;
        }
        return 0;
    }
    // SHA-256 and SHA-512 also live in ovkdigest_sha1, under digest256 and digest512.
    if (algid == "algid.sha256") {
        if (ovkdigest_sha1::digest256(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            OVK_LOG("ovkdigest_sha1::digest256 failed");
            return -1;
        }
        return 0;
    }
    if (algid == "algid.sha512") {
        if (ovkdigest_sha1::digest512(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            OVK_LOG("ovkdigest_sha1::digest512 failed");
            return -1;
        }
        return 0;
    }
    // The CRC is four bytes, so a hashsize of 4 is enough here.
    if (algid == "algid.crc32") {
        if (ovkdigest_crc32::digest(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            OVK_LOG("ovkdigest_crc32::digest failed");
            return -1;
        }
        return 0;
    }
    // Any other id, including a differently cased one such as "algid.MD5", fails here with hash
    // and hashlen untouched.
    OVK_LOG("unsupport algid '%s'", algid.c_str());
    return -1;
}

}  // namespace ovkcppbase
