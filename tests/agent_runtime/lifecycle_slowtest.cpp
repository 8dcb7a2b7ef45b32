// The launch's 35-second limit, with a worker that never announces itself.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "session_fixture.hpp"
#include "stand_in_worker.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;

TEST(LaunchWorker, GivesUpOnAWorkerThatNeverBecomesReadyAfter35Seconds) {
  SessionDir dir;
  zorvane::test::ScopedEnv env("STANDIN", nlohmann::json{{"socket", dir.socket().string()},
                                                         {"metadata_path", dir.metadata().string()},
                                                         {"ignore_term", true}}
                                              .dump());
  std::atomic<bool> stop = false;
  const auto started = std::chrono::steady_clock::now();
  const std::string error = zorvane::test::expect_error<util::Error>(
      [&] { lifecycle::launch_worker(stand_in_command(), dir.spec({}), stop, [](std::string_view) {}); });
  EXPECT_EQ(error, "session worker did not become ready within 35 seconds; see " +
                       (dir.agent_dir() / "logs" / "session-worker.log").string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 35s);
  // It ignored SIGTERM and got SIGKILL; the socket it bound is left for inspection.
  EXPECT_TRUE(std::filesystem::exists(dir.socket()));
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
