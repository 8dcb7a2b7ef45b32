#pragma once

// Nested agents: what a sandboxed agent may launch below /agents, the host paths and program it
// gets, its own proxy, the commands it may be sent, and its revocation and stop.

#include "agent_control/proxy/proxy.hpp"
#include "agent_control/resources/config.hpp"
#include "agent_control/resources/environment.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "vocabulary/provider_command.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::agent_control::proxy {

using resources::PendingEnvironmentConnection;

// A launched nested agent, kept under its session id (its runtime id at the daemon). Dropping it
// shuts its proxy down (blocking) and releases its environment connection.
struct ControlledChild {
  std::filesystem::path agent_dir;
  std::optional<PendingEnvironmentConnection> environment;
  AgentControlProxy proxy;
};

using ChildRegistry = resources::Registry<ControlledChild>;
using EnvironmentRegistry = resources::Registry<PendingEnvironmentConnection>;
// Active run id of a run file -> its canonical host path.
using RunRegistry = resources::Registry<std::filesystem::path>;

// The program path of the last provider_binaries entry named `name`.
std::optional<std::filesystem::path> lookup_provider_binary(const std::string& name, const AgentControlConfig& config);

// The preferred path, unchecked; else the first regular file `program` in a PATH directory.
std::optional<std::filesystem::path> find_host_binary(const std::optional<std::filesystem::path>& preferred,
                                                      const std::string& program);

// Whether a nested agent's `binary` lies in the agent's own places (/workspace, /runtime or
// /home/agent): a program the agent supplied, whose version probe runs inside the sandbox.
bool agent_supplied_binary(const std::filesystem::path& binary);

// The host program a nested agent's `binary` names: under /workspace, /runtime or /home/agent
// (mapped, not checked), or /sandbox-bin/{name} for a program the sandbox was given from the
// host. Throws util::Error:
//   "nested agent provider binary {} was not found on the host"
//   "nested agent binary {} must be under /workspace, /runtime, /home/agent, or /sandbox-bin"
std::filesystem::path resolve_nested_agent_binary(const std::filesystem::path& binary,
                                                  const AgentControlConfig& config);

// The nested agent's environment file, in its runtime directory (/runtime inside its sandbox).
inline constexpr std::string_view kNestedEnvFile = "nested_agent_env.sh";

// The request's variables as a script the sandboxed shell sources before it runs the agent: they
// reach the nested agent only inside its sandbox, never the worker or bwrap on the host, where a
// planted LD_PRELOAD would load. Control variables are left out (the proxy sets its own) and
// values are mapped with map_sandbox_value. Throws util::Error "nested agent environment name is
// not a variable name: {}".
std::string nested_environment_script(const daemon_api::protocol::StringPairs& requested,
                                      const AgentControlConfig& config);

// Has the sandboxed command (bwrap ... -- program ...) run the program through a shell inside the
// sandbox that first sources the environment file. Throws util::Error "nested agent command is not
// sandboxed" without the separator.
void source_inside_sandbox(vocabulary::ProviderCommand& command);

// A nested launch ready to be sent: the daemon request, the nested agent's started proxy and the
// environment connection it took over.
struct PreparedLaunch {
  std::string session_id;
  daemon_api::protocol::LaunchAgentRequest request;
  ControlledChild child;
};

// Checks and prepares a nested agent (see the failure texts in nested_agents.cpp and of
// agent::prepare_agent_runtime), starting its own proxy. Blocking. Throws util::Error.
PreparedLaunch prepare_nested_agent(const daemon_api::protocol::LaunchAgentRuntimeRequest& request,
                                    const AgentControlConfig& config, EnvironmentRegistry& environments);

// The daemon command for a nested agent's directory. The runtime id is the key of the controlled
// child launched for that directory, never what the directory's worker.json (which the nested agent
// can rewrite) says. Throws util::Error:
//   "nested agent worker metadata is unavailable: {}", "nested agent worker metadata is invalid: {}",
//   "nested agent worker metadata does not match its directory" (also for a directory without a child)
daemon_api::protocol::AgentCommandRequest nested_agent_command(
    const daemon_api::protocol::AgentRuntimeCommandRequest& request, const AgentControlConfig& config,
    ChildRegistry& children);

// Stops the children's runtimes through the daemon, one after the other on one connection; the
// keys of those the daemon reports stopped. A failed connection or exchange counts none as
// stopped.
std::set<std::string> stop_controlled_children(const daemon_api::paths::DaemonPaths& paths,
                                               const std::vector<std::pair<std::string, ControlledChild>>& children);

// Revokes a child whose runtime has been stopped: its proxy is shut down and dropped on a cleanup
// thread of its own, which is waited for. Throws util::Error "failed to start child capability
// cleanup: {}" (the proxy is then shut down on a detached thread) or "child capability cleanup
// panicked".
void revoke_child_capability(ControlledChild child);

// Shuts down and drops a child that was never confirmed, or every child left at a shutdown:
// the nested proxy first, then the runtime through the daemon, else the worker directly.
void stop_children(const daemon_api::paths::DaemonPaths& paths,
                   std::vector<std::pair<std::string, ControlledChild>> children);

}  // namespace zorvane::agent_control::proxy
