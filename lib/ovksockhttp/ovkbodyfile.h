// The file an answer's body is read into (a file type for Beast's file body): Beast's file that also knows
// its name, so that a failed write says which file failed and why.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovkcppnet {

class ovkbodyfile {
  public:
    ovkbodyfile() = default;

    // Takes over fd, open for writing, as the file named path.
    void adopt(int fd, std::string path);
    // "write <path>: <reason>" once a write has failed; empty until then.
    const std::string& write_failure() const { return m_write_failure; }

    // Beast's file operations.
    bool is_open() const { return m_file.is_open(); }
    void close(boost::beast::error_code& ec) { m_file.close(ec); }
    void open(const char* path, boost::beast::file_mode mode, boost::beast::error_code& ec);
    std::uint64_t size(boost::beast::error_code& ec) const { return m_file.size(ec); }
    std::uint64_t pos(boost::beast::error_code& ec) const { return m_file.pos(ec); }
    void seek(std::uint64_t offset, boost::beast::error_code& ec) { m_file.seek(offset, ec); }
    std::size_t read(void* buffer, std::size_t n, boost::beast::error_code& ec) const {
        return m_file.read(buffer, n, ec);
    }
    std::size_t write(const void* buffer, std::size_t n, boost::beast::error_code& ec);

  private:
    boost::beast::file m_file;
    std::string m_path;
    std::string m_write_failure;
};

}  // namespace ovkcppnet
