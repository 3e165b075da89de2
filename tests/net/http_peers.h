// A real peer of the HTTP transport tests: a small Python origin for answers nginx cannot give (chunked
// bodies with odd chunk sizes, an empty answer, a server that never answers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace nettest {

// GET /chunked?n=N answers the body chunked_body(N) in chunks of 1, 10, 100, 1000, 4000 and 13 bytes (with
// a chunk extension); /redirect answers 302 with a short body; /empty answers 204; /silent reads the
// request and never answers.
class python_origin {
public:
    ::testing::AssertionResult start();
    std::uint16_t port() const { return m_port; }
    // "line 000000\n" ... for n lines.
    static std::string chunked_body(int n);

private:
    zandrel_test::temp_dir m_dir{"zandrel-origin"};
    std::uint16_t m_port = 0;
    std::unique_ptr<zandrel_test::process_runner> m_process;
};

}  // namespace nettest
