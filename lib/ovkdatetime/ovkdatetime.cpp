// Date and time helpers: a time in seconds since 1970 as local calendar text.
#include "ovkdatetime/ovkdatetime.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "ovkdbglog/ovkdbglog.h"
#include "platform/linux_process.h"

namespace ovkcppbase {

int ovkdatetime::to_string(std::uint32_t t, std::string& out) {
    // Widening to time_t keeps every 32-bit value, up to 4294967295 seconds.
    const std::time_t seconds = t;
    std::tm local{};
    // The reentrant form writes into local, so concurrent callers do not share a static result.
    if (::localtime_r(&seconds, &local) == nullptr) {
        const int err = errno;
        OVK_LOG("localtime_s '%u' failed <%d: %s>", t, err,
                ovkplatform::linux_process::errno_text(err).c_str());
        return -1;
    }
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; 64 bytes easily hold the
    // 19-character text.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    out = buf;
    return 0;
}

}  // namespace ovkcppbase
