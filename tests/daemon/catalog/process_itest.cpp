#include "daemon/catalog/process.hpp"
#include "test_support/eventually.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace zorvane::daemon::catalog {
namespace {

using namespace std::chrono_literals;
using daemon_api::protocol::ProcessTarget;

// A child that a second thread reaps as soon as it ends, so that signal 0 stops reaching it
// (a zombie would still count as alive).
struct ReapedChild {
  explicit ReapedChild(const std::string& script)
      : child(util::Command("sh").arg("-c").arg(script).kill_on_drop(util::KillOnDrop::Process).spawn()),
        pid(static_cast<std::uint32_t>(child.pid())),
        status(std::async(std::launch::async, [this] { return child.wait(); })) {}

  util::Child child;
  std::uint32_t pid;
  std::future<util::ExitStatus> status;
};

// Whether the process has SIGTERM ignored, from the SigIgn mask in /proc.
bool ignores_sigterm(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

TEST(ProcessTest, AliveOnlyForAValidPidWithStartTimeZero) {
  ReapedChild sleeper("exec sleep 30");
  EXPECT_TRUE(process_is_alive(ProcessTarget{sleeper.pid, 0}));
  EXPECT_FALSE(process_is_alive(ProcessTarget{sleeper.pid, 1}));
  // 0 and values past the signed range would address process groups.
  EXPECT_FALSE(process_is_alive(ProcessTarget{0, 0}));
  EXPECT_FALSE(process_is_alive(ProcessTarget{0xFFFFFFFFu, 0}));
  EXPECT_FALSE(stop_process(ProcessTarget{sleeper.pid, 1}, 100ms));
  EXPECT_EQ(sleeper.status.wait_for(0s), std::future_status::timeout);

  ::kill(static_cast<pid_t>(sleeper.pid), SIGKILL);
  sleeper.status.wait();
  EXPECT_FALSE(process_is_alive(ProcessTarget{sleeper.pid, 0}));
  EXPECT_FALSE(stop_process(ProcessTarget{sleeper.pid, 0}, 100ms));
}

TEST(ProcessTest, StopEndsAProcessWithSigtermWhenItObeys) {
  ReapedChild sleeper("exec sleep 30");
  EXPECT_TRUE(stop_process(ProcessTarget{sleeper.pid, 0}, 20s));
  EXPECT_EQ(sleeper.status.get().signal(), SIGTERM);
}

TEST(ProcessTest, StopKillsAProcessThatIgnoresSigterm) {
  ReapedChild stubborn("trap '' TERM; exec sleep 30");
  ASSERT_TRUE(test::eventually([&] { return ignores_sigterm(stubborn.pid); }));
  EXPECT_TRUE(stop_process(ProcessTarget{stubborn.pid, 0}, 200ms));
  EXPECT_EQ(stubborn.status.get().signal(), SIGKILL);
}

}  // namespace
}  // namespace zorvane::daemon::catalog
