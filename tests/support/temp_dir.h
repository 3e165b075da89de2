// A private directory under the system's temporary directory, made for one test or peer and removed with
// everything in it when the object goes away.
#pragma once

#include <string>

namespace zandrel_test {

class temp_dir {
  public:
    // Makes <$TMPDIR or /tmp>/<prefix>-XXXXXX; path() is empty when that fails.
    explicit temp_dir(const std::string& prefix = "zandrel-test");
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // Removes the directory tree, unless ZANDREL_KEEP_TEST_DIRS is set (for looking at peers' logs).
    ~temp_dir();

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // path() + "/" + name.
    std::string file(const std::string& name) const;

  private:
    std::string m_path;
};

}  // namespace zandrel_test
