// The failure path of a rule check: one line on standard error, then abort.
#include "platform/rule_assert.h"

#include <cstdio>
#include <cstdlib>

namespace ovkplatform {

void rule_assert::fail(const char* file, int line, const char* rule, std::string_view function) noexcept {
    std::fprintf(stderr, "%s:%d: rule broken: %s (in %.*s)\n", file, line, rule,
                 static_cast<int>(function.size()), function.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace ovkplatform
