// Which agent runtimes the housekeeping tick counts as ended, and daemon.json's form.

#include "daemon/server/daemon_metadata.hpp"
#include "daemon/server/runtime_status.hpp"
#include "agent_runtime/socket_path.hpp"
#include "json/codec.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::server {
namespace {

TEST(EndedAgentRuntimes, ListsThoseWithoutAWorkerSocketUnlessTheirLaunchIsInProgress) {
  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (temp / "xdg").string());
  const AgentRegistry registry = {{"a-live", temp / "live"},
                                  {"b-gone", temp / "gone"},
                                  {"c-launching", temp / "new"},
                                  {"d-gone", temp / "also-gone"}};
  std::filesystem::create_directories(temp / "live");
  zorvane::test::write_file(agent_runtime::socket_path(temp / "live"), "");
  EXPECT_EQ(ended_agent_runtimes(registry, {"c-launching"}), (std::vector<std::string>{"b-gone", "d-gone"}));
  EXPECT_EQ(ended_agent_runtimes({}, {}), std::vector<std::string>{});
}

TEST(WorkerSocketPath, HashesTheCanonicalDirectoryAndFallsBackForLongRuntimeDirs) {
  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  std::filesystem::create_directories(temp / "agent");
  env.set("XDG_RUNTIME_DIR", (temp / "xdg").string());
  const std::filesystem::path direct = agent_runtime::socket_path(temp / "agent");
  EXPECT_EQ(direct.parent_path(), temp / "xdg" / "zorvane");
  EXPECT_EQ(direct.filename().string().size(), 37u);
  EXPECT_EQ(agent_runtime::socket_path(temp / "." / "agent"), direct) << "same directory, same socket";

  env.set("XDG_RUNTIME_DIR", "/" + std::string(100, 'x'));
  EXPECT_EQ(agent_runtime::socket_path(temp / "agent").parent_path(), paths::user_tmp_root());
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(agent_runtime::socket_path(temp / "agent").parent_path(), paths::user_tmp_root());
}

TEST(DaemonMetadata, FieldsInTheirFileOrder) {
  const DaemonMetadata metadata = current_metadata("id-1");
  EXPECT_EQ(metadata.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(json::to_compact(metadata), R"({"daemon_id":"id-1","pid":)" + std::to_string(::getpid()) +
                                            R"(,"version":"0.1.3","protocol_version":7})");
}

}  // namespace
}  // namespace zorvane::daemon::server
