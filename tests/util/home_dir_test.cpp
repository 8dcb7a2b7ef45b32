/*
 * Checks that zorvane_home_dir uses ZORVANE_HOME as given, even when it is set but empty. It falls
 * back to HOME with .zorvane appended only when ZORVANE_HOME is absent, and throws when neither
 * variable is set.
 */
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "util/error.hpp"
#include "util/home_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane::util {
namespace {

using Var = std::optional<std::string>;

TEST(ZorvaneHomeDir, FollowsTheEnvironment) {
  struct Case {
    Var zorvane_home, home;
    std::string expected, error;
  };
  const std::vector<Case> cases = {
      {"/z", "/home/u", "/z", ""},
      {"", "/home/u", "", ""},
      {{}, "/home/u", "/home/u/.zorvane", ""},
      {{}, {}, "", "user home is unavailable; set ZORVANE_HOME"},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so each case sees only its own two variables; an absent optional
    // stands for an unset variable, unlike the empty string.
    zorvane::test::ScopedEnv env;
    env.assign("ZORVANE_HOME", c.zorvane_home).assign("HOME", c.home);
    if (c.error.empty()) {
      EXPECT_EQ(zorvane_home_dir(), c.expected);
    } else {
      EXPECT_EQ(zorvane::test::expect_error<Error>([&] { zorvane_home_dir(); }), c.error);
    }
  }
}

}  // namespace
}  // namespace zorvane::util
