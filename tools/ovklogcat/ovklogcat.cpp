// Prints a scrambled debug log file as text, one record per line.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <scrambled log file>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open '%s'\n", argv[0], argv[1]);
        return 1;
    }
    std::vector<unsigned char> record;
    std::uint64_t offset = 0;
    // Each record is a 4-byte little-endian length followed by that many scrambled bytes; the loop
    // ends cleanly only when the file ends exactly between records.
    for (;;) {
        unsigned char head[4];
        in.read(reinterpret_cast<char*>(head), sizeof(head));
        if (in.gcount() == 0) break;
        if (in.gcount() != sizeof(head)) {
            std::fprintf(stderr, "%s: truncated record length at offset %llu\n", argv[0],
                         static_cast<unsigned long long>(offset));
            return 1;
        }
        // head[3] is widened to 32 bits first so that shifting a byte of 0x80 or more does not
        // overflow int; bytes 10 01 00 00 give 0x110, which is 272.
        const std::uint32_t len =
            head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        // Checked before the resize, so a garbage length never allocates a huge buffer.
        if (len > ovkcppbase::ovkdbglog::max_record_size) {
            std::fprintf(stderr, "%s: record length %u at offset %llu is not a log record\n", argv[0], len,
                         static_cast<unsigned long long>(offset));
            return 1;
        }
        record.resize(len);
        in.read(reinterpret_cast<char*>(record.data()), len);
        if (static_cast<std::uint32_t>(in.gcount()) != len) {
            std::fprintf(stderr, "%s: truncated record at offset %llu\n", argv[0],
                         static_cast<unsigned long long>(offset));
            return 1;
        }
        std::cout << ovkcppbase::ovkdbglog::unscramble(record.data(), len) << '\n';
        // Keeps offset at the next length field, for the error messages.
        offset += 4 + len;
    }
    // Exits with 1 if writing to standard output failed.
    return std::cout.good() ? 0 : 1;
}
