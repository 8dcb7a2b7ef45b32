// `zorvane claude` as a user runs it: the real binary and daemon, the session worker driving the
// stand-in Claude in stream-JSON mode, a private HOME and Claude configuration folder.

#include "test_support/eventually.hpp"
#include "test_support/stand_in_programs.hpp"
#include "user_world.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClaudeCommand : public testing::Test {
 protected:
  ClaudeCommand() {
    fs::create_directories(world_.root() / "project");
    project_ = fs::canonical(world_.root() / "project");
  }
  // Workers outlive the daemon; those this test started end with it.
  ~ClaudeCommand() override {
    world_.stop_daemon();
    for (const auto& entry : fs::recursive_directory_iterator(world_.root())) {
      if (entry.path().filename() != "worker.json") continue;
      const auto worker = nlohmann::json::parse(util::read_file(entry.path()));
      if (worker["process_group"].get<pid_t>() > 1) ::kill(-worker["process_group"].get<pid_t>(), SIGKILL);
    }
  }

  test::Env env(test::Env extra = {}) const {
    test::Env all = stand_ins_.env();
    all.push_back({"CLAUDE_CONFIG_DIR", (world_.root() / "claude-config").string()});
    all.push_back({"CLAUDE_CODE_OAUTH_TOKEN", "token-for-tests"});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  test::Outcome run(const std::vector<std::string>& args, const test::Env& extra = {}) const {
    return world_.run(args, env(extra));
  }

  // The agent sessions `list` shows: agents of their own, and agents at work in a terminal.
  std::vector<std::string> agents() const {
    std::vector<std::string> ids;
    for (const auto& entry : nlohmann::json::parse(run({"list", "--json"}).out)) {
      if (entry["kind"] == "agent") ids.push_back(entry["runtime_id"]);
      if (entry["kind"] == "terminal" && entry.contains("agent") && entry["agent"].is_object())
        ids.push_back(entry["agent"]["session_id"]);
    }
    return ids;
  }

  // The session's worker.json.
  nlohmann::json worker(const std::string& session_id) const {
    for (const auto& entry : fs::recursive_directory_iterator(world_.root())) {
      if (entry.path().filename() != "worker.json") continue;
      const auto worker = nlohmann::json::parse(util::read_file(entry.path()));
      if (worker["session_id"] == session_id) return worker;
    }
    return nullptr;
  }

  // The outcome recorded in the only run under the default run directory.
  std::string run_outcome() const {
    for (const auto& entry : fs::recursive_directory_iterator(world_.root())) {
      if (entry.path().filename() != "run.json" || entry.path().string().find("/agents/") != std::string::npos)
        continue;
      const auto run = nlohmann::json::parse(util::read_file(entry.path()));
      if (run.contains("outcome") && run["outcome"].is_string()) return run["outcome"];
      return "";
    }
    return "<no run>";
  }

  std::string start_terminal() const {
    const test::Outcome started = run({"terminal", "--detach", "--name", "shell", "--", "sleep", "1000"});
    EXPECT_EQ(started.status, 0) << started.err;
    for (const auto& entry : nlohmann::json::parse(run({"list", "--json"}).out)) {
      if (entry["kind"] == "terminal") return entry["runtime_id"];
    }
    return "";
  }

  test::UserWorld world_;
  zorvane::test::StandInPrograms stand_ins_{{"claude"}};
  fs::path project_;
};

TEST_F(ClaudeCommand, StartsASessionThatListShows) {
  const test::Outcome started = run({"claude", project_.string(), "--install", "never"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(started.out, match, std::regex("started ([0-9a-f-]{36})\nopen with: zorvane app (\\S+)\n")))
      << started.out;
  const std::string id = match[1];
  EXPECT_EQ(match[2], project_.string());
  EXPECT_EQ(started.err, "Preparing agent\u2026\nConnecting to agent provider\u2026\n");
  EXPECT_EQ(agents(), std::vector<std::string>{id});
}

// From a daemon terminal the command stays: Ctrl+C stops the session and finishes its run, and a
// session stopped elsewhere ends the command by itself.
TEST_F(ClaudeCommand, InADaemonTerminalWaitsForCtrlCOrTheSessionsEnd) {
  const test::Env in_terminal{{"ZORVANE_TERMINAL_RUNTIME_ID", start_terminal()}};
  const fs::path err = world_.root() / "claude-err";
  util::Child interrupted = world_.command({"claude", project_.string(), "--install", "never"}, env(in_terminal))
                                .set_stdout(util::Stdio::null())
                                .set_stderr(util::Stdio::file(err))
                                .spawn();
  ASSERT_TRUE(test::eventually([&] { return agents().size() == 1; }, 60s)) << util::read_file(err);
  ::kill(interrupted.pid(), SIGINT);
  int code = -1;
  try {
    code = interrupted.wait_within(30s).code().value_or(-2);
  } catch (const std::exception&) {
    ::kill(interrupted.pid(), SIGKILL);
  }
  EXPECT_EQ(code, 0) << util::read_file(err) << util::read_file(world_.state_dir() / "daemon.log");
  EXPECT_TRUE(agents().empty());
  EXPECT_EQ(run_outcome(), "stopped");

  const fs::path err2 = world_.root() / "claude-err-2";
  util::Child ended = world_.command({"claude", project_.string(), "--install", "never"}, env(in_terminal))
                          .set_stdout(util::Stdio::null())
                          .set_stderr(util::Stdio::file(err2))
                          .spawn();
  ASSERT_TRUE(test::eventually([&] { return agents().size() == 1; }, 60s))
      << util::read_file(err2) << run({"list", "--json"}).out;
  // Stopped elsewhere, as every stopper does it: the worker ends, then its socket goes.
  const nlohmann::json record = worker(agents().front());
  ASSERT_TRUE(record.is_object());
  const pid_t pid = record["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0 || util::process_is_zombie(pid); }));
  fs::remove(record["socket"].get<std::string>());
  EXPECT_EQ(ended.wait_within(30s).code(), 0);
}

}  // namespace
}  // namespace zorvane
