#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/launcher.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zorvane::daemon_api::client {
namespace {

using protocol::Request;
using protocol::Response;

using zorvane::test::expect_error;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The launcher started from the stand-in daemon, with paths in a private temporary directory and
// no agent control configured.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() : paths(paths::DaemonPaths::from_roots(temp / "run", temp / "state")) {
    env.set("ZORVANE_BIN", zorvane::test::in_build(ZORVANE_STAND_IN_DAEMON))
        .set("ZORVANE_STAND_IN_PID_FILE", (temp / "pid").string())
        .unset("ZORVANE_STAND_IN_MODE")
        .unset("ZORVANE_AGENT_CONTROL_SOCKET");
  }

  // Stops the daemon of `pid` and reaps it: this test process is its parent.
  void stop(DaemonClient& client, pid_t pid) {
    EXPECT_TRUE(client.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}}).stopped);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }

  pid_t pid_from_file() { return std::stoi(test::read_file(temp / "pid")); }

  test::TempDir temp;
  test::ScopedEnv env;
  paths::DaemonPaths paths;
};

TEST_F(LauncherTest, StartsOneDaemonInItsOwnGroupLoggingToItsLog) {
  DaemonClient client = connect_or_start(paths);
  EXPECT_FALSE(client.scoped());
  const protocol::StatusResponse first = client.request(daemon_api::protocol::method::Status{});
  const pid_t pid = static_cast<pid_t>(first.pid);
  EXPECT_EQ(pid, pid_from_file());
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));

  struct stat log {};
  ASSERT_EQ(::stat(paths.log().c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 07777, 0600u);
  std::string text = test::read_file(paths.log());
  EXPECT_NE(
      text.find("stand-in stdout pid=" + std::to_string(pid) + " pgid=" + std::to_string(pid) + " stdin=/dev/null"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("stand-in stderr pid=" + std::to_string(pid)), std::string::npos) << text;

  // A second ensure finds the running daemon and starts nothing.
  const protocol::StatusResponse second = ensure_with_executable(paths, find_zorvane_executable());
  EXPECT_EQ(second.daemon_id, first.daemon_id);
  EXPECT_EQ(count_of(test::read_file(paths.log()), "stand-in stdout"), 1u);
  stop(client, pid);

  // The next daemon appends to the same log.
  const protocol::StatusResponse third = ensure_with_executable(paths, find_zorvane_executable());
  EXPECT_NE(third.daemon_id, first.daemon_id);
  text = test::read_file(paths.log());
  EXPECT_EQ(count_of(text, "stand-in stdout"), 2u);
  EXPECT_EQ(text.find("stand-in stdout pid=" + std::to_string(pid)), text.find("stand-in stdout"));
  DaemonClient again = DaemonClient::connect(paths);
  stop(again, static_cast<pid_t>(third.pid));
}

// A long-lived client (the app) restarts a daemon that died: the dead one is reaped, never left
// behind as a zombie, one more with each restart.
TEST_F(LauncherTest, ADaemonThatDiedIsReapedWhenTheNextStarts) {
  const auto state_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
  };
  std::vector<pid_t> dead;
  for (int round = 0; round < 2; ++round) {
    const pid_t pid = static_cast<pid_t>(ensure_with_executable(paths, find_zorvane_executable()).pid);
    for (pid_t earlier : dead) EXPECT_EQ(state_of(earlier), '-') << "daemon " << earlier << " left unreaped";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A zombie can be reaped only once every thread has ended, not when its first one is marked so.
    const auto reapable = [&] {
      const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
      return state_of(pid) == 'Z' && std::distance(tasks, std::filesystem::directory_iterator()) == 1;
    };
    ASSERT_TRUE(test::eventually(reapable)) << state_of(pid);
    dead.push_back(pid);
    std::filesystem::remove(paths.socket());  // the stand-in binds afresh; a real daemon clears it itself
  }
  const pid_t last = static_cast<pid_t>(ensure_with_executable(paths, find_zorvane_executable()).pid);
  for (pid_t earlier : dead) EXPECT_EQ(state_of(earlier), '-') << "daemon " << earlier << " left unreaped";
  DaemonClient client = DaemonClient::connect(paths);
  stop(client, last);
}

TEST_F(LauncherTest, ReportsADaemonThatExitedOrNeverAnswered) {
  // Short, yet long enough for the exiting child to start and exit on a busy machine.
  const LaunchTiming quick{std::chrono::seconds(2)};
  const std::string see_log = "; see " + paths.log().string();

  env.set("ZORVANE_STAND_IN_MODE", "exit1");
  EXPECT_EQ(
      expect_error([&] { ensure_with_executable(paths, zorvane::test::in_build(ZORVANE_STAND_IN_DAEMON), quick); }),
      "daemon did not become ready; launcher exited with exit status: 1" + see_log);

  // A child that neither exits nor listens, and one that listens but never answers its hello,
  // are killed once the time is up.
  for (const char* mode : {"hang", "silent"}) {
    SCOPED_TRACE(mode);
    env.set("ZORVANE_STAND_IN_MODE", mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        expect_error([&] { ensure_with_executable(paths, zorvane::test::in_build(ZORVANE_STAND_IN_DAEMON), quick); }),
        "daemon did not become ready" + see_log);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(::kill(pid_from_file(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    std::filesystem::remove(paths.socket());
  }
}

TEST_F(LauncherTest, ReportsStartFailures) {
  EXPECT_EQ(expect_error([&] { ensure_with_executable(paths, temp / "missing"); }),
            "failed to launch daemon: No such file or directory (os error 2)");
  // A link planted at the log's place is not followed.
  paths.prepare();
  std::filesystem::remove(paths.log());
  test::write_file(temp / "elsewhere", "kept");
  std::filesystem::create_symlink(temp / "elsewhere", paths.log());
  const std::string refused =
      expect_error([&] { ensure_with_executable(paths, zorvane::test::in_build(ZORVANE_STAND_IN_DAEMON)); });
  EXPECT_EQ(refused.rfind("failed to open daemon log: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("(os error 40)"), std::string::npos) << refused;
  EXPECT_EQ(test::read_file(temp / "elsewhere"), "kept");
  std::filesystem::remove_all(temp / "state");
  test::write_file(temp / "state", "a file");
  EXPECT_EQ(expect_error([&] {
              ensure_with_executable(paths, zorvane::test::in_build(ZORVANE_STAND_IN_DAEMON));
            }).rfind("failed to prepare daemon paths: ", 0),
            0u);
}

TEST_F(LauncherTest, AgentControlSocketOnALongPathCarriesTheToken) {
  test::TempDir aliases;
  // Longer than any Unix socket address: reachable only through the alias of its directory.
  const std::filesystem::path directory = temp.path() / std::string(140, 'a');
  std::filesystem::create_directories(directory);
  std::filesystem::create_directory_symlink(directory, temp / "short");
  test::StandInDaemon control({{"status", protocol::StatusResponse{"daemon-1", "0.1.3", 9, 0, {}}}});
  control.listen(temp / "short" / "agent_control.sock");
  const std::filesystem::path socket = directory / "agent_control.sock";

  env.set("TMPDIR", aliases.path().string())
      .set("ZORVANE_AGENT_CONTROL_SOCKET", socket.string())
      .set("ZORVANE_AGENT_CONTROL_TOKEN", " capability-token ");
  {
    DaemonClient client = DaemonClient::connect(paths);
    EXPECT_TRUE(client.scoped());
    EXPECT_EQ(client.request(daemon_api::protocol::method::Status{}).pid, 9u);
    EXPECT_TRUE(std::filesystem::is_empty(aliases.path()));
  }
  const std::vector<Request> requests = control.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& hello = std::get<protocol::Hello>(requests[0].body);
  EXPECT_EQ(hello.auth_token, " capability-token ");

  // No fallback to the daemon socket, and no daemon is started for it either, even where one
  // could be (ZORVANE_BIN names one) or the variable names no socket.
  std::filesystem::remove(temp / "short" / "agent_control.sock");
  const std::string unreachable =
      "failed to connect to agent control socket " + socket.string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(expect_error([&] { DaemonClient::connect(paths); }), unreachable);
  EXPECT_EQ(expect_error([&] { connect_or_start(paths); }), unreachable);
  for (const char* blank : {"", "   "}) {
    env.set("ZORVANE_AGENT_CONTROL_SOCKET", blank);
    EXPECT_EQ(expect_error([&] { connect_or_start(paths); }),
              "ZORVANE_AGENT_CONTROL_SOCKET does not name an agent control socket")
        << "'" << blank << "'";
  }
  EXPECT_FALSE(std::filesystem::exists(paths.socket()));
  EXPECT_TRUE(std::filesystem::is_empty(aliases.path()));
}

TEST_F(LauncherTest, ConnectWithoutDaemonFails) {
  EXPECT_EQ(expect_error([&] { DaemonClient::connect(paths); }),
            "failed to connect to daemon: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvane::daemon_api::client
