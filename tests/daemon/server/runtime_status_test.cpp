// Which agent runtimes the housekeeping tick counts as ended, and daemon.json's form.

#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "daemon/server/daemon_metadata.hpp"
#include "daemon/server/runtime_status.hpp"
#include "json/codec.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zorvane::daemon::server {
namespace {

// Builds six agent directories, each in a different worker state, and checks which ones
// ended_agent_runtimes reports.
TEST(EndedAgentRuntimes, ListsThoseWhoseWorkerNoLongerRunsUnlessTheirLaunchIsInProgress) {
  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (temp / "xdg").string());
  std::filesystem::create_directories(temp / "xdg" / "zorvane");
  // socket maps an agent directory name to its socket path under the temp XDG_RUNTIME_DIR.
  const auto socket = [&](const char* name) { return agent_runtime::socket_path(temp / name); };
  // announce writes worker.json into the directory's runtime folder with the given pid and start
  // ticks; the pid is also written as a signed field.
  const auto announce = [&](const char* name, std::uint32_t pid, std::optional<std::uint64_t> ticks) {
    std::filesystem::create_directories(temp / name / "runtime");
    const agent_runtime::WorkerMetadata metadata{agent_runtime::kWorkerProtocolVersion,
                                                 pid,
                                                 static_cast<std::int32_t>(pid),
                                                 ticks,
                                                 name,
                                                 "claude",
                                                 socket(name)};
    zorvane::test::write_file(temp / name / "runtime" / agent_runtime::kWorkerMetadataFile, json::to_pretty(metadata));
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Listening, and worker.json names this live process.
  const util::UniqueFd listening = zorvane::test::listen_at(socket("live"));
  // The live worker's entry uses this process's real start ticks, so both the pid and the ticks
  // match.
  announce("live", self, util::process_start_ticks(::getpid()));
  // Listening, not announced yet.
  const util::UniqueFd unannounced = zorvane::test::listen_at(socket("unannounced"));
  // The socket file a killed worker left, still listening through an inherited descriptor, while
  // worker.json names a process that is gone (this one, started at another time).
  const util::UniqueFd inherited = zorvane::test::listen_at(socket("killed"));
  // Adding one to the real start ticks is enough to make the pid and ticks pair miss this process.
  announce("killed", self, *util::process_start_ticks(::getpid()) + 1);
  // The socket file of a closed listener, not announced: connections are refused.
  { const util::UniqueFd closed = zorvane::test::listen_at(socket("refusing")); }
  // gone has neither a directory nor a socket.
  const AgentRegistry registry = {{"a-live", temp / "live"},         {"b-gone", temp / "gone"},
                                  {"c-launching", temp / "new"},     {"d-killed", temp / "killed"},
                                  {"e-refusing", temp / "refusing"}, {"f-unannounced", temp / "unannounced"}};
  // b-gone has nothing, d-killed has stale ticks and e-refusing refuses connections, so all three
  // are reported. a-live matches, c-launching is skipped as a launch in progress, and
  // f-unannounced listens, so none of those three is reported.
  EXPECT_EQ(ended_agent_runtimes(registry, {"c-launching"}),
            (std::vector<std::string>{"b-gone", "d-killed", "e-refusing"}));
  // An empty registry gives an empty list.
  EXPECT_EQ(ended_agent_runtimes({}, {}), std::vector<std::string>{});
}

TEST(WorkerSocketPath, HashesTheCanonicalDirectoryAndFallsBackForLongRuntimeDirs) {
  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  std::filesystem::create_directories(temp / "agent");
  env.set("XDG_RUNTIME_DIR", (temp / "xdg").string());
  const std::filesystem::path direct = agent_runtime::socket_path(temp / "agent");
  // With a usable XDG_RUNTIME_DIR, the socket goes in its zorvane subdirectory and has a
  // 37-character file name.
  EXPECT_EQ(direct.parent_path(), temp / "xdg" / "zorvane");
  EXPECT_EQ(direct.filename().string().size(), 37u);
  // temp/./agent and temp/agent give the same socket, so the directory is made canonical before
  // the name is derived.
  EXPECT_EQ(agent_runtime::socket_path(temp / "." / "agent"), direct) << "same directory, same socket";

  // A runtime directory of 101 characters, or a relative one, sends the socket to the user temp
  // root instead.
  env.set("XDG_RUNTIME_DIR", "/" + std::string(100, 'x'));
  EXPECT_EQ(agent_runtime::socket_path(temp / "agent").parent_path(), daemon_api::paths::user_tmp_root());
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(agent_runtime::socket_path(temp / "agent").parent_path(), daemon_api::paths::user_tmp_root());
}

TEST(DaemonMetadata, FieldsInTheirFileOrder) {
  // current_metadata fills the pid in from this process.
  const DaemonMetadata metadata = current_metadata("id-1");
  EXPECT_EQ(metadata.pid, static_cast<std::uint32_t>(::getpid()));
  // The compact JSON lists the fields in the order daemon_id, pid, version, protocol_version.
  EXPECT_EQ(json::to_compact(metadata), R"({"daemon_id":"id-1","pid":)" + std::to_string(::getpid()) +
                                            R"(,"version":"0.1.3","protocol_version":7})");
}

}  // namespace
}  // namespace zorvane::daemon::server
