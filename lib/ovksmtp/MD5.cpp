// MD5 (RFC 1321) for the SMTP client's CRAM-MD5 and DIGEST-MD5 logins: init, update, finalize, then the raw
// or hexadecimal digest; misuse prints a message on standard error and changes nothing.
#include "ovksmtp/MD5.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace ovkproduct {

namespace {

// Every n passed here comes from k_shifts, whose entries lie between 4 and 23, so neither shift is
// by 0 or by 32 bits.
constexpr std::uint32_t rotate_left(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr int k_shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// transform indexes this table by step number, one entry for each of the 64 steps.
constexpr std::uint32_t k_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Writes each word as 4 bytes, least significant first, so out must hold 4 * count bytes. It is
// used for the 8-byte length field and the 16-byte digest.
void encode_words(unsigned char* out, const std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
}

constexpr const char* k_not_finalized = "finalized the digest!";

}  // namespace

// Starts an empty message with a zero bit count, the fixed starting state and cleared buffers.
// Calling it again lets one object hash a new message after finalize.
void MD5::init() {
    finalized = false;
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digest, 0, sizeof digest);
}

// Fills the 64-byte buffer, hashes it when full, and hashes whole blocks straight from the input.
// For example, with 10 bytes buffered and length 100: room is 54, so 54 bytes complete the buffer
// and it is transformed. Then i is 54, and 54 + 64 exceeds 100, so no direct block is hashed. The
// last 46 bytes are kept in the buffer.
void MD5::update(const void* data, std::size_t length) {
    if (finalized) {
        std::cerr << "MD5::update:  Can't update a finalized digest!" << std::endl;
        return;
    }
    const auto* input = static_cast<const unsigned char*>(data);
    // This is the number of bytes already waiting in the buffer: the bit count divided by 8,
    // modulo 64.
    std::size_t index = (count[0] >> 3) & 0x3f;
    // The bit length is kept as one 64-bit count split over two words, so a carry out of count[0]
    // reaches count[1].
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(count[1]) << 32 | count[0]) + (std::uint64_t{length} << 3);
    count[0] = static_cast<std::uint32_t>(bits);
    count[1] = static_cast<std::uint32_t>(bits >> 32);
    std::size_t i = 0;
    const std::size_t room = 64 - index;
    if (length >= room) {
        std::memcpy(buffer + index, input, room);
        transform(buffer);
        for (i = room; i + 64 <= length; i += 64) transform(input + i);
        index = 0;
    }
    // Fewer than 64 bytes remain here, and they wait for the next update or for finalize. When the
    // input fits in the room left, i is 0 and all of it is appended.
    std::memcpy(buffer + index, input + i, length - i);
}

void MD5::finalize() {
    if (finalized) {
        std::cerr << "MD5::finalize:  Already finalized this digest!" << std::endl;
        return;
    }
    unsigned char bit_count[8];
    // The length is encoded before the padding, because the two update calls below also advance
    // count.
    encode_words(bit_count, count, 2);
    const std::size_t index = (count[0] >> 3) & 0x3f;
    // The padding brings the data to 56 mod 64, leaving 8 bytes for the length. With index 10 that
    // is 46 bytes. With index 60 it is 60 bytes, giving 120, and the length then ends a second
    // block.
    const std::size_t pad_length = index < 56 ? 56 - index : 120 - index;
    static const unsigned char padding[64] = {0x80};
    // Both calls run while finalized is still false; setting it any earlier would make update
    // refuse them.
    update(padding, pad_length);
    update(bit_count, 8);
    encode_words(digest, state, 4);
    std::memset(buffer, 0, sizeof buffer);
    finalized = true;
}

std::unique_ptr<unsigned char[]> MD5::raw_digest() const {
    if (!finalized) {
        std::cerr << "MD5::raw_digest:  Can't get digest if you haven't " << k_not_finalized << std::endl;
        return nullptr;
    }
    auto copy = std::make_unique<unsigned char[]>(16);
    std::memcpy(copy.get(), digest, 16);
    return copy;
}

std::string MD5::hex_digest() const {
    if (!finalized) {
        std::cerr << "MD5::hex_digest:  Can't get digest if you haven't " << k_not_finalized << std::endl;
        return {};
    }
    char text[33];
    // A size of 3 allows two digits plus a NUL, and the next pair overwrites each NUL. text[33]
    // holds the last one.
    for (int i = 0; i < 16; ++i) std::snprintf(text + i * 2, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

std::string MD5::raw_of(std::string_view bytes) {
    MD5 md5;
    md5.update(bytes);
    md5.finalize();
    // A static member may read the private digest directly; finalize has just filled it.
    return std::string(reinterpret_cast<const char*>(md5.digest), 16);
}

std::string MD5::hex_of(std::string_view bytes) {
    MD5 md5;
    md5.update(bytes);
    md5.finalize();
    return md5.hex_digest();
}

// Reads the block's bytes least significant first. The top byte is cast to uint32 before the shift
// by 24, so it is not shifted as an int into the sign bit.
void MD5::decode(std::uint32_t out[16], const unsigned char block[64]) {
    for (int i = 0; i < 16; ++i) {
        out[i] = block[i * 4] | (block[i * 4 + 1] << 8) | (block[i * 4 + 2] << 16) |
                 (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
    }
}

// Runs 64 steps in four groups of 16. Each group has its own mixing function f and its own rule g
// for which input word to use. For example, at i = 17, g is (85 + 1) % 16 = 6.
void MD5::transform(const unsigned char block[64]) {
    std::uint32_t x[16];
    decode(x, block);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The registers rotate: the new b is computed, and the old b, c and d move down to c, d
        // and a.
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + rotate_left(a + f + k_sines[i] + x[g], k_shifts[i]);
        a = next;
    }
    // Adding the results back into state chains the blocks, so each block's result depends on
    // every block before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace ovkproduct
