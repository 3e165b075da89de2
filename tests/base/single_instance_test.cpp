// Single instance: where the lock file lives, that a second holder is refused until the first lets go, and
// that a lock file that is a symbolic link is not used.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

using ovkplatform::single_instance;

// Sets or removes XDG_RUNTIME_DIR for one test and puts the old value back.
class runtime_dir_env {
  public:
    explicit runtime_dir_env(const char* value) {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
        if (value != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ~runtime_dir_env() {
        if (m_old) {
            ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

  private:
    std::optional<std::string> m_old;
};

TEST(SingleInstance, LockFileIsPerUser) {
    {
        runtime_dir_env env("/run/user/4242");
        EXPECT_EQ(single_instance::lock_path(), "/run/user/4242/zandrel.lock");
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        runtime_dir_env env(unusable);
        EXPECT_EQ(single_instance::lock_path(), "/tmp/zandrel-" + std::to_string(::getuid()) + ".lock");
    }
}

TEST(SingleInstance, SecondCopyIsRefusedUntilTheFirstEnds) {
    zandrel_test::temp_dir dir("zandrel-lock");
    runtime_dir_env env(dir.path().c_str());
    std::optional<single_instance> first{std::in_place};
    EXPECT_EQ(first->acquire(), single_instance::result::acquired);
    EXPECT_EQ(first->acquire(), single_instance::result::acquired) << "taking it again is no conflict";
    single_instance second;
    EXPECT_EQ(second.acquire(), single_instance::result::running);
    first.reset();
    EXPECT_EQ(second.acquire(), single_instance::result::acquired);
}

TEST(SingleInstance, SymbolicLinkAtTheLockPathIsNotFollowed) {
    zandrel_test::temp_dir dir("zandrel-lock");
    const std::string target = dir.file("elsewhere");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("zandrel.lock").c_str()), 0);
    runtime_dir_env env(dir.path().c_str());
    single_instance lock;
    EXPECT_EQ(lock.acquire(), single_instance::result::failed);
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing was created through the link";
}

}  // namespace
