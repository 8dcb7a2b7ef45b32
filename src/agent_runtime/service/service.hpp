#pragma once

// The client side of one structured session: start creates its run, prepares the agent, has the
// daemon launch the worker and registers the run; stop and the finishing operations end it.
// Every operation blocks its caller and builds its own asynchronous runtime where it talks to the
// daemon, so none may run on a thread that drives one. Failures are util::Error with the text a
// caller shows.

#include "daemon/paths/daemon_paths.hpp"
#include "provider/provider_command.hpp"
#include "vocabulary/install_policy.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::agent_runtime::service {

struct AgentRuntimeOptions {
  std::filesystem::path workspace;
  daemon::paths::DaemonPaths paths;
  std::string provider;
  std::optional<std::string> version;
  // The session id: the launch's `session_id`, the daemon's runtime id, the agent's id in its run.
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> origin_terminal_id;
  std::optional<std::uint32_t> origin_process_id;
  vocabulary::InstallPolicy install_policy = vocabulary::InstallPolicy::Prompt;
};

// A started session, for stop and the finishing operations.
struct AgentRuntime {
  std::string id;
  std::string name;
  std::string provider;
  std::string model;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace;
  std::string run_id;
  std::filesystem::path run_file;
  daemon::paths::DaemonPaths paths;
};

// What the agent's preparation is asked for.
struct PrepareRequest {
  std::string provider;
  std::string name;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace;
  std::filesystem::path run_file;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install_policy = vocabulary::InstallPolicy::Prompt;
};

// A prepared agent, from which the launch spec is made.
struct PreparedAgent {
  provider::ProviderCommand command;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path manifest_file;
  std::filesystem::path provider_home_dir;
  bool record_workspace = false;
};

// Laying out an agent for a structured start and copying its transcripts back: the agent launcher
// provides them.
class AgentPreparation {
 public:
  virtual ~AgentPreparation() = default;
  // Resolves or installs the provider's program and builds its structured command. Blocks; may
  // ask on the terminal. Throws util::Error.
  virtual PreparedAgent prepare(const PrepareRequest& request) = 0;
  // Copies the agent's transcripts into its directory. Throws util::Error.
  virtual void refresh_transcripts(const std::string& provider, const std::filesystem::path& agent_dir) = 0;
};

// The texts `start` gives its progress sink, in order.
inline constexpr std::string_view kPreparingAgent = "Preparing agent\u2026";
inline constexpr std::string_view kConnectingToProvider = "Connecting to agent provider\u2026";

// Starts a session (see the file comment). A raised `cancel` ends it with "session start
// cancelled", the run finished "stopped"; any other failure after the run exists finishes it
// "failed" and stops what was launched.
AgentRuntime start(AgentRuntimeOptions options, const std::atomic<bool>& cancel,
                   const std::function<void(std::string_view)>& progress, AgentPreparation& preparation);

// Stops the session through the daemon (or its worker directly) and finishes its run.
void stop(const AgentRuntime& runtime, AgentPreparation& preparation);
// Finishes the run of a session whose worker has ended.
void finish_ended(const AgentRuntime& runtime, AgentPreparation& preparation);
// Refreshes the agent's entry, marks it stopped, records its event log and finishes the run
// "stopped"; every step runs, and the first failure (`result`'s own included) stays in `result`.
void finish_after_worker(const AgentRuntime& runtime, std::optional<std::string>& result,
                         AgentPreparation& preparation);
// Finishes the run of a session another process started. Throws util::Error: "failed to read
// agent run: {}", "failed to parse agent run: {}" (nothing changed then), or the first failure.
void finish_discovered(const std::filesystem::path& run_file, const std::string& agent_id);
// A stop through the daemon, falling back to stopping the worker directly ("{daemon}; {worker}"
// when both fail).
void stop_runtime(const daemon::paths::DaemonPaths& paths, const std::string& runtime_id,
                  const std::filesystem::path& agent_dir);
// Records the outcome with the time now and unregisters the run; the outcome's failure first.
void finish_run(const std::filesystem::path& run_file, const std::string& run_id, const std::string& outcome);
// The workspace's last component when it is UTF-8 and not empty, else "Agent".
std::string default_name(const std::filesystem::path& workspace);

}  // namespace zorvane::agent_runtime::service
