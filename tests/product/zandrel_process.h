// Process-wide set-up shared by the product tests that need the program's network services: the debug log
// in a private state directory and util_env::init("zandrel") run once, as the program does it; and
// reading back what the log received.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/util_env.h"
#include "common/util/util_timer.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace product_test {

// What util_env::init left behind, taken right after it ran (other tests may change it later).
struct zandrel_init_state {
    int result = -1;
    std::map<std::string, std::string> env;
    bool local_running = true;
    bool remote_running = true;
};

// The private state directory of this process; its "zandrel.log" receives the log from the set-up on.
inline zandrel_test::temp_dir& state_dir() {
    static zandrel_test::temp_dir dir{"zandrel-product"};
    return dir;
}

inline std::string log_path() {
    return state_dir().file("zandrel.log");
}

// util_env::init("zandrel") once per process; the state after that one call.
inline const zandrel_init_state& init_zandrel_once() {
    static const zandrel_init_state state = [] {
        zandrel_init_state s;
        ::setenv("XDG_STATE_HOME", state_dir().path().c_str(), 1);
        s.result = ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer);
        ovkcppbase::g_dbglog.set_path(log_path());
        s.env = ovkcppbase::ovkenv::snapshot();
        s.local_running = ovkcppnet::ovknetsrv::running("nsid.local.proxy");
        s.remote_running = ovkcppnet::ovknetsrv::running("nsid.remote.proxy");
        return s;
    }();
    return state;
}

// The log lines written from begin() on: the queue is saved to the file at both ends and the file's
// scrambled records after the first end are read back.
class log_probe {
  public:
    // path: the file the process's logger writes to.
    explicit log_probe(std::string path = log_path()) : m_path(std::move(path)) { begin(); }
    void begin() {
        ovkcppbase::ovkdbglog::current()->save();
        m_offset = zandrel_test::test_file::read(m_path).size();
    }
    std::vector<std::string> lines() const {
        ovkcppbase::ovkdbglog::current()->save();
        const std::string data = zandrel_test::test_file::read(m_path);
        std::vector<std::string> out;
        std::size_t pos = m_offset;
        while (pos + 4 <= data.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
            const std::uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
            if (pos + 4 + len > data.size()) break;
            out.push_back(ovkcppbase::ovkdbglog::unscramble(p + 4, len));
            pos += 4 + len;
        }
        return out;
    }
    // Whether a line of function (qualified name; empty: any) carries exactly message.
    bool logged(std::string_view function, std::string_view message) const {
        const std::string where = function.empty() ? std::string() : ":" + std::string(function) + ":";
        const std::string tail = "] " + std::string(message);
        for (const std::string& line : lines()) {
            if (line.find(where) != std::string::npos && line.ends_with(tail)) return true;
        }
        return false;
    }

  private:
    std::string m_path;
    std::size_t m_offset = 0;
};

}  // namespace product_test
