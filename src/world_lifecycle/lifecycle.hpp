#pragma once

// A world's life as a recorded run: create the run, write a command file that can start the
// world again by hand, start the process with its WORLD_ environment and output appended to its
// log, record it in run.json, register it with the daemon; at the end stop it, record the
// outcome, ingest its replay manifests and unregister it. Also joins agents to a running world.
//
// Everything blocks the calling thread. Failures throw util::Error with the text a user sees.

#include "daemon_api/client/run_registration.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "util/process.hpp"
#include "world/transport.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::world_lifecycle {

// How much of a world's output its log keeps: a world that writes without pause would otherwise
// fill the disk. Past it the log ends with one line saying the rest was cut.
inline constexpr std::uint64_t kWorldLogLimit = std::uint64_t{64} << 20;

// A POSIX shell command that copies its standard input to its output up to `limit` bytes; when
// more comes, it writes the line "[zorvane: log cut at {limit} bytes; the world's further output
// was dropped]" and reads the rest away, so the world never meets a closed pipe.
std::string capped_log_writer(std::uint64_t limit);

struct WorldStartOptions {
  std::vector<std::string> command;
  // Appended after the WORLD_ variables.
  world::EnvList extra_env;
  std::vector<std::string> replay_command;
  std::optional<std::string> operator_token;
  std::optional<std::string> spectator_token;
  std::filesystem::path world_dir;
  std::string base_path = "/";
  // Only with `record`.
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> run_dir;
  std::optional<std::filesystem::path> resume;
  // Bound over /dev/shm in a private mount namespace.
  std::optional<std::filesystem::path> shm_dir;
  std::optional<std::filesystem::path> command_file;
  std::optional<std::filesystem::path> log_file;
  std::uint64_t log_limit = kWorldLogLimit;
  std::uint16_t port = 0;
  bool record = false;
  // Without `shm_dir`: the run's own "shm" folder as /dev/shm.
  bool private_shm = false;
  // The command file appends the world's output to the log itself.
  bool log_in_command_file = false;
  // The world gets SIGKILL when the thread that starts it ends (util::Command::parent_death_signal):
  // for a server that starts worlds from its long-lived pool threads, so none outlives it.
  bool die_with_starter = false;
};

// What runs the world process.
struct WorldCommand {
  std::filesystem::path cwd;
  std::vector<std::string> command;
  std::string base_path;
  world::EnvList extra_env;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> resume_path;
  std::optional<std::string> operator_token;
  std::optional<std::string> spectator_token;
  std::optional<std::filesystem::path> shm_dir;
  std::uint16_t port = 0;
  bool record = false;
  bool die_with_starter = false;
  // The log keeps this much of the output (capped_log_writer).
  std::uint64_t log_limit = kWorldLogLimit;

  // WORLD_HOST, WORLD_PORT, WORLD_BASE_PATH, WORLD_RECORD, then WORLD_RECORD_DIR,
  // WORLD_RESUME_PATH, WORLD_OPERATOR_TOKEN and WORLD_SPECTATOR_TOKEN when present, then
  // `extra_env`.
  world::EnvList env() const;
};

struct PreparedWorld {
  std::string run_id;
  std::filesystem::path run_dir;
  std::filesystem::path run_file;
  std::filesystem::path command_file;
  std::filesystem::path log_file;
  std::vector<std::string> replay_command;
  WorldCommand command;
  std::optional<std::filesystem::path> record_dir;
};

struct StartedWorld {
  PreparedWorld prepared;
  // "http://127.0.0.1:{port}".
  std::string url;
  util::Child child;
};

struct WorldStopOptions {
  std::optional<std::filesystem::path> run_file;
  std::optional<std::string> run_id;
  // "complete", "failed", "stopped" or "interrupted".
  std::string outcome;
  // Only while it has not been waited for.
  util::Child* child = nullptr;
  std::chrono::milliseconds grace{0};
};

struct AgentConnectOptions {
  std::uint16_t port = 0;
  std::string base_path = "/";
  std::string agent_name;
  std::string run_name;
  std::string backend;
  std::string model;
  std::filesystem::path agent_session_dir;
  std::string base_url;
  std::string internal_base_url;
  std::optional<std::filesystem::path> run_file;
};

struct AgentConnection {
  std::string world_session;
  std::string world_agent_id;
  std::filesystem::path session_file;
  // WORLD_BASE_URL, WORLD_INTERNAL_BASE_URL, WORLD_SESSION_ID, WORLD_AGENT_NAME.
  world::EnvList env;
};

// The whole start: prepare, spawn (output to the log file), record in run.json, check the pid,
// register with the daemon. A failure after the spawn kills the world; after the liveness
// check or the registration the run is also finished as "failed".
StartedWorld start_world(const WorldStartOptions& options, daemon_api::client::RunRegistrar& registrar);

// Creates the run, the shared-memory folder when one is used, and the command file.
PreparedWorld prepare_world(const WorldStartOptions& options);

// "#!/usr/bin/env bash", "set -euo pipefail" and one line that starts the world, every word
// quoted, its output through capped_log_writer appended to `log_file` when given; the file and
// its folder are private (0700), since the line holds the operator token.
void write_world_command_file(const std::filesystem::path& path, const WorldCommand& command,
                              const std::optional<std::filesystem::path>& log_file);

// The world process, leading a process group of its own, standard input from the null device,
// output appended to the log file through capped_log_writer (a detached process that ends when the
// world and whatever it started have closed their output); dropping the handle kills the group.
util::Child spawn_world_command(const WorldCommand& command, const std::optional<std::filesystem::path>& log_file);

// Records the started world in run.json; returns its URL.
std::string record_started_world(const PreparedWorld& prepared, std::optional<std::uint32_t> pid);

// 32 lower-case hexadecimal digits of a fresh random UUID.
std::string generate_operator_token();

// With a child: SIGTERM to its process group, up to `grace` for the group to end, then SIGKILL
// (util::Child::end_with_group); then finish_world_run.
void stop_world(const WorldStopOptions& options, daemon_api::client::RunRegistrar& registrar);

// The outcome of a world that ended: "stopped" for exit code 0, for SIGINT or SIGTERM, and for a
// world ended on request; "failed" otherwise.
std::string world_outcome(const util::ExitStatus& status, bool stopped_on_request = false);

// Records the outcome and end time, ingests replay manifests (a failure is printed as
// "Warning: {}"), unregisters the run when an id is given. Nothing without a run file.
void finish_world_run(const std::optional<std::filesystem::path>& run_file, const std::optional<std::string>& run_id,
                      const std::string& outcome, daemon_api::client::RunRegistrar& registrar);

// Joins the agent, resuming the session stored in its world_session.txt when there is one.
AgentConnection connect_agent(const AgentConnectOptions& options);

// A sandboxed agent's join: the agent reaches the world only through the capability proxy.
struct ProxiedAgentConnection {
  // Its env is connect_agent's, then ZORVANE_WORLD_HTTP_PROXY_PORT and, for a Claude without its
  // native sandbox, ZORVANE_CLAUDE_NATIVE_SANDBOX=0.
  AgentConnection connection;
  // "http://world" for a Claude whose native sandbox reaches the proxy through socat by host
  // alone, else "http://world:{proxy port}".
  std::string base_url;
  proxy::WorldCapabilityProxy capability_proxy;
};

// Starts a capability proxy towards `upstream` (host "world", the agent's world_session.txt,
// header "X-Session", the routes), builds the provider named by `options.backend`, then joins
// with the agent-facing base URL (options.base_url is ignored). Throws util::Error: the proxy's
// texts, "failed to build agent implementation for HTTP environment connection: {}", the join's;
// a started proxy is stopped again.
ProxiedAgentConnection connect_agent_through_proxy(AgentConnectOptions options, const std::string& upstream,
                                                   bool claude_native_sandbox,
                                                   std::vector<proxy::WorldCapabilityRoute> routes);

}  // namespace zorvane::world_lifecycle
