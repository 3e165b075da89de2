// The check of a stated rule (which thread runs a call, which thread holds a session): in debug and sanitizer
// builds a broken rule stops the program at the line that broke it; a release build compiles the check out.
#pragma once

#include <string_view>

#include "platform/qualified_name.h"

// ZANDREL_RULE_ASSERTS comes from the build (CMake option of the same name, off in Release); on when unset.
#ifndef ZANDREL_RULE_ASSERTS
#define ZANDREL_RULE_ASSERTS 1
#endif

namespace ovkplatform {

class rule_assert {
  public:
    rule_assert() = delete;

    // Prints "file:line: rule broken: <rule> (in <function>)" on standard error, then aborts.
    [[noreturn]] static void fail(const char* file, int line, const char* rule,
                                  std::string_view function) noexcept;
};

}  // namespace ovkplatform

#if ZANDREL_RULE_ASSERTS
// Aborts, naming this line, the rule and the enclosing function, when the condition is false.
#define OVK_ASSERT_RULE(condition, rule)               \
    (__builtin_expect(static_cast<bool>(condition), 1) \
         ? static_cast<void>(0)                        \
         : ::ovkplatform::rule_assert::fail(__FILE__, __LINE__, (rule), OVK_FUNCTION_NAME))
#else
// Not evaluated; still compiled, so that names used only by the check stay used.
#define OVK_ASSERT_RULE(condition, rule) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
