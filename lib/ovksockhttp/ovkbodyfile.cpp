// The body's file: Beast's file with its name, and the reason of a failed write.
#include "ovksockhttp/ovkbodyfile.h"

#include <utility>

namespace ovkcppnet {

void ovkbodyfile::adopt(int fd, std::string path) {
    m_file.native_handle(fd);
    m_path = std::move(path);
    m_write_failure.clear();
}

void ovkbodyfile::open(const char* path, boost::beast::file_mode mode, boost::beast::error_code& ec) {
    m_file.open(path, mode, ec);
    m_path = path;
    m_write_failure.clear();
}

std::size_t ovkbodyfile::write(const void* buffer, std::size_t n, boost::beast::error_code& ec) {
    const std::size_t written = m_file.write(buffer, n, ec);
    if (ec && m_write_failure.empty()) m_write_failure = "write " + m_path + ": " + ec.message();
    return written;
}

}  // namespace ovkcppnet
