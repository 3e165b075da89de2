// The rule check: a kept rule passes quietly, a broken one stops the program naming its line, rule and
// function.
#include "platform/rule_assert.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Stands for any function whose header says which thread runs it.
void runs_on(std::thread::id owner) {
    OVK_ASSERT_RULE(std::this_thread::get_id() == owner, "on the owner's thread");
}

}  // namespace

TEST(RuleAssert, KeptRulePasses) {
    runs_on(std::this_thread::get_id());
    int evaluated = 0;
    OVK_ASSERT_RULE(++evaluated == 1, "checked once");
    EXPECT_EQ(evaluated, ZANDREL_RULE_ASSERTS ? 1 : 0);
}

TEST(RuleAssertDeathTest, BrokenRuleAbortsNamingLineRuleAndFunction) {
    if (!ZANDREL_RULE_ASSERTS) GTEST_SKIP() << "rule checks are compiled out in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A default id names no thread, so no thread is its owner.
    EXPECT_DEATH(runs_on(std::thread::id{}),
                 "rule_assert_test\\.cpp:[0-9]+: rule broken: on the owner's thread \\(in "
                 "\\{anonymous\\}::runs_on\\)");
}
