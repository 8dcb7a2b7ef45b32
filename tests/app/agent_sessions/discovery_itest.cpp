// The discovery scan over run files: which agents become targets, under which names, in which
// order, and how the same worker reached twice is listed once.

#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/discovery.hpp"
#include "scripted_worker.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvane::app::agent_sessions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(Discovery, ListsLiveWorkersOfTheirOwnDirectoryOnceEachByName) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir / "xdg").string());
  for (const char* name : {"a", "b", "c", "d", "e"}) fs::create_directories(dir / "runs" / "agents" / name);
  const fs::path runs = fs::canonical(dir / "runs");
  const auto idle = [](WorkerPeer&, int) {};
  ScriptedWorker a(runs / "agents" / "a", "id-a", idle);
  ScriptedWorker b(runs / "agents" / "b", "id-b", idle);
  // c: its worker.json names another socket; d: nobody listens any more.
  write_worker_json(runs / "agents" / "c", "id-c", dir / "elsewhere.sock");
  write_worker_json(runs / "agents" / "d", "id-d", agent_runtime::socket_path(runs / "agents" / "d"));
  // e: a FIFO in place of its worker.json, which a blocking open would wait on for ever.
  fs::create_directories(runs / "agents" / "e" / "runtime");
  ASSERT_EQ(::mkfifo((runs / "agents" / "e" / "runtime" / "worker.json").c_str(), 0600), 0);

  const Json agents = Json::array({
      {{"id", "1"}, {"name", "claude"}, {"dir", "agents/a"}},
      {{"id", "2"}, {"name", "claude"}, {"run_name", "Bee"}, {"dir", (runs / "agents" / "b").string()}},
      {{"id", "3"}, {"name", "no dir"}},
      {{"id", "4"}, {"name", "missing"}, {"dir", "agents/nowhere"}},
      {{"id", "5"}, {"name", "other socket"}, {"dir", "agents/c"}},
      {{"id", "6"}, {"name", "gone"}, {"dir", "agents/d"}},
      {{"id", "7"}, {"name", "fifo"}, {"dir", "agents/e"}},
  });
  std::ofstream(runs / "run.json") << Json{{"schema_version", 2}, {"agents", agents}}.dump();
  // The same worker through a second run file, under a name that sorts right after.
  fs::create_directories(runs / "again");
  std::ofstream(runs / "again" / "run.json")
      << Json{{"schema_version", 2},
              {"agents", Json::array({{{"id", "1"},
                                       {"name", "claude"},
                                       {"run_name", "claude 2"},
                                       {"dir", (runs / "agents" / "a").string()}}})}}
             .dump();

  const std::vector<SessionTarget> targets =
      discover_session_targets({{"r1", (runs / "run.json").string(), 0},
                                {"r2", (runs / "again" / "run.json").string(), 0},
                                {"r3", (runs / "not-a-run.json").string(), 0}});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].info.id, "id-b");
  EXPECT_EQ(targets[0].info.name, "Bee");
  EXPECT_EQ(targets[1].info.id, "id-a");
  EXPECT_EQ(targets[1].info.name, "claude");
  EXPECT_EQ(targets[1].agent_dir, runs / "agents" / "a");
  EXPECT_EQ(targets[1].run_file, runs / "run.json");
  EXPECT_EQ(targets[1].info.created_at_ms, 0);
  EXPECT_EQ(targets[1].info.lifecycle, SessionLifecycle::Ready);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
