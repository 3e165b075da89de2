// Date and time helpers: a time in seconds since 1970 as local calendar text.
#pragma once

#include <cstdint>
#include <string>

namespace ovkcppbase {

class ovkdatetime {
  public:
    // out := "YYYY-MM-DD hh:mm:ss" in local time for t seconds since 1970-01-01 00:00 UTC.
    static int to_string(std::uint32_t t, std::string& out);
};

}  // namespace ovkcppbase
