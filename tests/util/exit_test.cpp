#include "util/exit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvane::util {
namespace {

TEST(ExitErrorDeathTest, PrintsOneErrorLineAndExitsWithStatusOne) {
  EXPECT_EXIT(exit_error("daemon returned an invalid stop response"), testing::ExitedWithCode(1),
              "^Error: daemon returned an invalid stop response\n$");
  // A text ending in a line feed is neither trimmed nor joined: it gets a second one.
  EXPECT_EXIT(exit_error("two lines\n"), testing::ExitedWithCode(1), "^Error: two lines\n\n$");
  EXPECT_EXIT(exit_error(std::runtime_error("from an exception")), testing::ExitedWithCode(1),
              "^Error: from an exception\n$");
}

TEST(ExitErrorDeathTest, OrExitPassesValuesAndEndsOnFailures) {
  EXPECT_EQ(or_exit([] { return 42; }), 42);
  EXPECT_EXIT(or_exit([]() -> int { throw std::runtime_error("step failed"); }), testing::ExitedWithCode(1),
              "^Error: step failed\n$");
}

}  // namespace
}  // namespace zorvane::util
