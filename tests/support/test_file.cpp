// Files that tests serve and compare: whole small files, large files of a reproducible pseudo-random
// pattern, and SHA-256 digests of files and texts.
#include "support/test_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace zandrel_test {
namespace {

// xorshift64*: fast, reproducible, and without runs that would hide a misplaced block.
class pattern_source {
  public:
    // A xorshift state of zero would stay zero forever, so zero is replaced by 1.
    explicit pattern_source(std::uint32_t seed) : m_state(0x9E3779B97F4A7C15ull ^ seed) {
        if (m_state == 0) m_state = 1;
    }
    // Each 64-bit output yields 8 bytes, low byte first. m_word and m_left carry unused bytes
    // across calls, so filling 3 and then 5 bytes gives the same bytes as filling 8 at once. This
    // is why pattern and the 1 MiB blocks of write_pattern produce identical data.
    void fill(unsigned char* out, std::size_t n) {
        while (n > 0) {
            if (m_left == 0) {
                m_state ^= m_state >> 12;
                m_state ^= m_state << 25;
                m_state ^= m_state >> 27;
                m_word = m_state * 0x2545F4914F6CDD1Dull;
                m_left = 8;
            }
            *out++ = static_cast<unsigned char>(m_word);
            m_word >>= 8;
            --m_left;
            --n;
        }
    }

  private:
    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_left = 0;
};

// This deleter lets unique_ptr free the context on every return path.
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Returns null when allocation or SHA-256 initialisation fails, and callers check for that.
md_ctx sha256_begin() {
    md_ctx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

// Each digest byte becomes two hex digits, high nibble first; for example, 0x3a gives "3a".
// SHA-256's 32 bytes give 64 characters. Returns empty when finalising fails.
std::string sha256_end(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Loops over short writes and retries EINTR. A write that returns 0 or fails makes the function
// return false.
bool write_fd(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Errors are ignored here; a parent that could not be made shows up when the file is opened.
void make_parent(const std::string& path) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
}

}  // namespace

bool test_file::write(const std::string& path, std::string_view data) {
    make_parent(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream's failure state persists, so the flush result reports a failed open or write as
    // well.
    return static_cast<bool>(out.flush());
}

std::string test_file::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the same empty result as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string test_file::pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    pattern_source(seed).fill(reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

std::string test_file::write_pattern(const std::string& path, std::uint64_t size, std::uint32_t seed) {
    make_parent(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    // A size of 0 skips posix_fallocate, which does not accept a zero length.
    bool ok = size == 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
    md_ctx ctx = sha256_begin();
    ok = ok && ctx != nullptr;
    pattern_source source(seed);
    std::vector<unsigned char> block(1 << 20);
    for (std::uint64_t done = 0; ok && done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        source.fill(block.data(), n);
        // The digest is computed over the same blocks as they are written, not by reading the file
        // back.
        ok = write_fd(fd, block.data(), n) && EVP_DigestUpdate(ctx.get(), block.data(), n) == 1;
        done += n;
    }
    if (::close(fd) != 0) ok = false;
    // A failure anywhere, including at close, removes the partial file and returns an empty
    // digest.
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return sha256_end(ctx.get());
}

std::string test_file::sha256_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    md_ctx ctx = sha256_begin();
    bool ok = ctx != nullptr;
    std::vector<unsigned char> block(1 << 20);
    while (ok) {
        // Reads in 1 MiB blocks and retries EINTR. A read error makes ok false, so the result is
        // empty.
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        ok = n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    return ok ? sha256_end(ctx.get()) : std::string();
}

std::string test_file::sha256(std::string_view data) {
    md_ctx ctx = sha256_begin();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return {};
    return sha256_end(ctx.get());
}

}  // namespace zandrel_test
