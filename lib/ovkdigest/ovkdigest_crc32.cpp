// The CRC-32 member ("algid.crc32"): the standard reflected CRC-32 (polynomial 0x04C11DB7, as in zip and
// PNG), written as 4 bytes, most significant first.
#include "ovkdigest/ovkdigest_crc32.h"

#include <array>
#include <string>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkdigest/ovkdigest_evp.h"

namespace ovkcppbase {

namespace {

constexpr std::uint32_t crc_size = 4;

// Each entry is its index run through eight shift steps with 0xEDB88320, the bit-reversed form of
// 0x04C11DB7; for example 128 shifts down to 1 in seven steps and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_table();

}  // namespace

int ovkdigest_crc32::digest(const void* data, std::uint32_t datasize, std::uint32_t datalen, void* hash,
                            std::uint32_t hashsize, std::uint32_t* hashlen) {
    std::string why;
    if (ovkdigest_evp::check(data, datasize, datalen, hash, hashsize, crc_size, why) != 0) {
        OVK_LOG("%s", why.c_str());
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Starting from all ones and inverting at the end means empty input (datalen 0) gives 0,
    // written as 00 00 00 00.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < datalen; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    crc ^= 0xFFFFFFFFu;
    auto* out = static_cast<unsigned char*>(hash);
    // Most significant byte first: the check input "123456789" gives 0xCBF43926, written CB F4 39
    // 26.
    out[0] = static_cast<unsigned char>(crc >> 24);
    out[1] = static_cast<unsigned char>(crc >> 16);
    out[2] = static_cast<unsigned char>(crc >> 8);
    out[3] = static_cast<unsigned char>(crc);
    // hashlen is set only on success.
    if (hashlen != nullptr) *hashlen = crc_size;
    return 0;
}

}  // namespace ovkcppbase
