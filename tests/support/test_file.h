// Files that tests serve and compare: whole small files, large files of a reproducible pseudo-random
// pattern, and SHA-256 digests of files and texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel_test {

class test_file {
  public:
    // Creates or truncates path (making its parent directories) and writes data; false on failure.
    static bool write(const std::string& path, std::string_view data);
    // The whole file; empty when it cannot be read.
    static std::string read(const std::string& path);
    // size bytes of the pattern that seed selects, in memory; the same bytes as write_pattern writes.
    static std::string pattern(std::size_t size, std::uint32_t seed = 1);
    // Writes size bytes of that pattern into path, reserving the space first (fallocate) so a full disk
    // fails here and not in the middle of a test; returns the SHA-256 of the file in lower-case hex,
    // empty on failure. Pseudo-random bytes make a lost, repeated or shifted block change the digest.
    static std::string write_pattern(const std::string& path, std::uint64_t size, std::uint32_t seed = 1);
    // SHA-256 in lower-case hex; empty when the file cannot be read.
    static std::string sha256_file(const std::string& path);
    static std::string sha256(std::string_view data);
};

}  // namespace zandrel_test
