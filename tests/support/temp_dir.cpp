// A private directory under the system's temporary directory, made for one test or peer and removed with
// everything in it when the object goes away.
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zandrel_test {

temp_dir::temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) m_path = buffer.data();
}

temp_dir::~temp_dir() {
    if (m_path.empty() || std::getenv("ZANDREL_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string temp_dir::file(const std::string& name) const {
    return m_path + "/" + name;
}

}  // namespace zandrel_test
