// Digests: published test vectors through the dispatcher and the members, argument checks (the output
// buffer included), and unknown algorithm ids.
#include "ovkdigest/ovkdigest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "ovkdigest/ovkdigest_crc32.h"
#include "ovkdigest/ovkdigest_md5.h"
#include "ovkdigest/ovkdigest_sha1.h"
#include "ovkutil_test_support.h"

using ovkcppbase::ovkdigest;

namespace {

using Digest = ovktest::LogCapture;

using member_fn = int (*)(const void*, std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t*);

// Describes one supported id: the member called directly, its qualified name, the dispatcher's
// line when that member fails, and the digest size in bytes.
struct algorithm {
    const char* algid;
    member_fn member;
    const char* member_name;      // qualified, as it stands in its log lines
    const char* dispatch_failed;  // the dispatcher's line when the member fails
    std::uint32_t size;
};

// The sha256 and sha512 ids are served by members of the sha1 class.
const algorithm k_algorithms[] = {
    {"algid.md5", ovkcppbase::ovkdigest_md5::digest, "ovkcppbase::ovkdigest_md5::digest",
     "ovkdigest_md5::digest failed", 16},
    {"algid.sha1", ovkcppbase::ovkdigest_sha1::digest1, "ovkcppbase::ovkdigest_sha1::digest1",
     "ovkdigest_sha1::digest1 failed", 20},
    {"algid.sha256", ovkcppbase::ovkdigest_sha1::digest256, "ovkcppbase::ovkdigest_sha1::digest256",
     "ovkdigest_sha1::digest256 failed", 32},
    {"algid.sha512", ovkcppbase::ovkdigest_sha1::digest512, "ovkcppbase::ovkdigest_sha1::digest512",
     "ovkdigest_sha1::digest512 failed", 64},
    {"algid.crc32", ovkcppbase::ovkdigest_crc32::digest, "ovkcppbase::ovkdigest_crc32::digest",
     "ovkdigest_crc32::digest failed", 4},
};

// Writes two lowercase hex digits per byte, high half first. For example, 0xCB becomes "cb".
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

struct vector_case {
    const char* algid;
    std::string data;
    // datalen is how many leading bytes of data are hashed, and the buffer size passed is always
    // data.size().
    std::uint32_t datalen;
    const char* digest;
};

TEST_F(Digest, PublishedVectors) {
    const std::string million_a(1000000, 'a');
    const vector_case cases[] = {
        {"algid.md5", "abc", 3, "900150983cd24fb0d6963f7d28e17f72"},
        {"algid.md5", "", 0, "d41d8cd98f00b204e9800998ecf8427e"},
        {"algid.md5", "abcdef", 3, "900150983cd24fb0d6963f7d28e17f72"},  // only the first datalen bytes
        {"algid.sha1", "abc", 3, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"algid.sha1", million_a, 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"algid.sha256", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"algid.sha256", "abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"algid.sha512", "abc", 3,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"algid.crc32", "123456789", 9, "cbf43926"},
        {"algid.crc32", "abc", 3, "352441c2"},
        {"algid.crc32", "", 0, "00000000"},
        {"algid.crc32", "The quick brown fox jumps over the lazy dog", 43, "414fa339"},
    };
    for (const vector_case& c : cases) {
        SCOPED_TRACE(std::string(c.algid) + " over " + std::to_string(c.datalen) + " bytes");
        std::array<unsigned char, 80> hash;
        // The buffer is 80 bytes but only 64 are declared to the call. Bytes beyond the digest
        // that still hold 0xAA show that nothing was written past the digest length.
        hash.fill(0xAA);
        std::uint32_t hashlen = 0;
        ASSERT_EQ(ovkdigest::digest(c.algid, c.data.data(), static_cast<std::uint32_t>(c.data.size()),
                                    c.datalen, hash.data(), 64, &hashlen),
                  0);
        // The expected size is half the hex length. For example, 40 hex digits for sha1 give 20
        // bytes.
        const std::size_t size = std::strlen(c.digest) / 2;
        EXPECT_EQ(hashlen, size);
        EXPECT_EQ(hex(hash.data(), size), c.digest);
        for (std::size_t i = size; i < hash.size(); ++i)
            ASSERT_EQ(hash[i], 0xAA) << "byte " << i << " written";
    }
}

TEST_F(Digest, MembersWorkWithoutHashlenAndIntoExactlySizedBuffers) {
    const char data[] = "abc";
    for (const algorithm& a : k_algorithms) {
        SCOPED_TRACE(a.algid);
        std::array<unsigned char, 64> by_member{};
        std::array<unsigned char, 64> by_dispatch{};
        // Each member must succeed with a null hashlen and a buffer of exactly the digest size.
        // Both buffers start zeroed and are compared in full, so a write past the digest size in
        // either call would show as a difference.
        EXPECT_EQ(a.member(data, 3, 3, by_member.data(), a.size, nullptr), 0);
        EXPECT_EQ(ovkdigest::digest(a.algid, data, 3, 3, by_dispatch.data(), a.size), 0);
        EXPECT_EQ(by_member, by_dispatch);
    }
}

struct bad_args_case {
    const char* what;
    bool null_data;
    std::uint32_t datasize;
    std::uint32_t datalen;
    bool null_hash;
    // The buffer size is derived from each algorithm's digest size, so one table covers every
    // algorithm.
    std::function<std::uint32_t(std::uint32_t size)> hashsize;
    std::function<std::string(std::uint32_t hashsize, std::uint32_t size)> message;
};

TEST_F(Digest, ArgumentChecksLogUnderTheMemberAndTheDispatcher) {
    const auto fits = [](std::uint32_t size) { return size; };
    const auto fixed = [](const char* text) {
        return [text](std::uint32_t, std::uint32_t) { return std::string(text); };
    };
    // The message quotes both numbers. For example, md5 one byte short gives "hashsize '15' is
    // less than digest size '16'".
    const auto too_small = [](std::uint32_t hashsize, std::uint32_t size) {
        return "invalid parameter[hashsize '" + std::to_string(hashsize) + "' is less than digest size '" +
               std::to_string(size) + "']";
    };
    const bad_args_case cases[] = {
        {"no data", true, 3, 3, false, fits, fixed("invalid parameter[data is NULL]")},
        {"datalen past datasize", false, 3, 4, false, fits,
         fixed("invalid parameter[datasize '3' is less than datalen '4']")},
        {"no hash", false, 3, 3, true, fits, fixed("invalid parameter[hash is NULL]")},
        {"one byte short", false, 3, 3, false, [](std::uint32_t size) { return size - 1; }, too_small},
        {"zero-sized buffer", false, 3, 3, false, [](std::uint32_t) { return 0u; }, too_small},
    };
    const char data[] = "abcd";
    for (const algorithm& a : k_algorithms) {
        for (const bad_args_case& c : cases) {
            SCOPED_TRACE(std::string(a.algid) + ": " + c.what);
            std::array<unsigned char, 64> hash;
            hash.fill(0x5A);
            const std::uint32_t hashsize = c.hashsize(a.size);
            const std::string message = c.message(hashsize, a.size);
            // hashlen starts at 999 and the buffer is filled with 0x5A. Both must survive a failed
            // call, showing that it writes neither.
            std::uint32_t hashlen = 999;
            clear_queue();
            EXPECT_EQ(ovkdigest::digest(a.algid, c.null_data ? nullptr : data, c.datasize, c.datalen,
                                        c.null_hash ? nullptr : hash.data(), hashsize, &hashlen),
                      -1);
            const auto lines = queued();
            // There must be exactly two lines: the member's reason under the member's qualified
            // name, and the dispatcher's failure line under its own name.
            EXPECT_EQ(lines.size(), 2u);
            EXPECT_TRUE(has_line(lines, a.member_name, message)) << message;
            EXPECT_TRUE(has_line(lines, "ovkcppbase::ovkdigest::digest", a.dispatch_failed));
            EXPECT_EQ(hashlen, 999u);
            for (unsigned char b : hash) ASSERT_EQ(b, 0x5A);
        }
    }
}

TEST_F(Digest, UnknownAlgorithmIds) {
    // Ids must match exactly. A different case, an unknown name, a trailing space and an empty id
    // each give -1 and one line quoting the id.
    for (const char* algid : {"ALGID.MD5", "algid.md4", "algid.sha256 ", ""}) {
        SCOPED_TRACE(algid);
        std::array<unsigned char, 64> hash{};
        clear_queue();
        EXPECT_EQ(ovkdigest::digest(algid, "abc", 3, 3, hash.data(), 64), -1);
        EXPECT_TRUE(
            logged_once("ovkcppbase::ovkdigest::digest", std::string("unsupport algid '") + algid + "'"));
    }
}

}  // namespace
