#include "test_support/eventually.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <vector>

namespace zorvane::util {
namespace {

using namespace std::chrono_literals;

TEST(StartTicks, AreCountedAfterTheLastParenthesisOfTheName) {
  // The 22nd field; the name holds ") " itself.
  const std::string fields = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20";
  EXPECT_EQ(start_ticks_of_stat("77 (a) b) " + fields), 4242u);
  EXPECT_EQ(start_ticks_of_stat("77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 +9 1"), 9u);
  for (const std::string& bad :
       std::vector<std::string>{std::string("77 (x) S 1 2"), std::string("77 (x)S 1"),
                                "77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -9 1",
                                "77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 9x 1"}) {
    EXPECT_FALSE(start_ticks_of_stat(bad)) << bad;
  }
}

TEST(StartTicks, RecogniseALiveProcessAndFadeWithIt) {
  EXPECT_TRUE(process_start_ticks(::getpid()));
  Child child = Command("/bin/sh").arg("-c").arg("sleep 30").kill_on_drop(KillOnDrop::Process).spawn();
  const auto ticks = process_start_ticks(child.pid());
  ASSERT_TRUE(ticks);
  EXPECT_EQ(process_start_ticks(child.pid()), ticks);
  // spawn returns while the kernel may still be setting up the new program's arguments.
  const std::vector<std::string> expected{"/bin/sh", "-c", "sleep 30"};
  EXPECT_TRUE(test::eventually([&] { return process_command_line(child.pid()) == expected; }, 5s))
      << process_command_line(child.pid()).size();

  EXPECT_FALSE(process_is_zombie(child.pid()));
  child.kill(SIGKILL);
  // Killed and not yet reaped: the pid still has ticks, but the process is gone.
  EXPECT_TRUE(test::eventually([&] { return process_is_zombie(child.pid()); }, 5s));
  child.wait();
  EXPECT_FALSE(process_start_ticks(child.pid()));
  EXPECT_THROW(process_command_line(child.pid()), IoError);
}

}  // namespace
}  // namespace zorvane::util
