// While a daemon replacement has released the socket, a launcher must wait for it rather than
// start a daemon that would take the socket from the replacement.

#include "daemon_api/client/launcher.hpp"
#include "daemon_api/client/replacement_marker.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zorvane::daemon_api::client {
namespace {

using namespace std::chrono_literals;

class ReplacementMarkerTest : public ::testing::Test {
 protected:
  ReplacementMarkerTest() : paths(paths::DaemonPaths::from_roots(dir / "run", dir / "state")) { paths.prepare(); }
  test::TempDir dir;
  paths::DaemonPaths paths;
};

TEST_F(ReplacementMarkerTest, CountsOnlyWhileItsDaemonLivesAndItIsFresh) {
  EXPECT_FALSE(replacement_in_progress(paths));
  {
    ReplacementMarker marker(paths);
    EXPECT_TRUE(replacement_in_progress(paths));
    std::filesystem::last_write_time(replacement_marker_path(paths),
                                     std::filesystem::file_time_type::clock::now() - kReplacementMarkerLifetime - 1s);
    EXPECT_FALSE(replacement_in_progress(paths));
  }
  EXPECT_FALSE(std::filesystem::exists(replacement_marker_path(paths)));

  // A marker left by a daemon that died mid-replacement.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  test::write_file(replacement_marker_path(paths), std::to_string(dead));
  EXPECT_FALSE(replacement_in_progress(paths));
}

TEST_F(ReplacementMarkerTest, LauncherWaitsForTheReplacementBeforeStartingADaemon) {
  auto marker = std::make_unique<ReplacementMarker>(paths);
  std::thread finish([&] {
    std::this_thread::sleep_for(600ms);
    marker.reset();
  });
  const auto started = std::chrono::steady_clock::now();
  // The executable cannot serve: once the wait is over the launch itself fails quickly.
  EXPECT_THROW(ensure_with_executable(paths, "/bin/false", LaunchTiming{200ms, 20ms}), util::Error);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  finish.join();
}

}  // namespace
}  // namespace zorvane::daemon_api::client
