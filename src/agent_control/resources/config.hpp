#pragma once

// What an agent control proxy knows about the agent it serves, the registries its sessions share,
// and the sandbox roots through which the agent names host paths.

#include "daemon_api/paths/daemon_paths.hpp"
#include "world/config.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvane::agent_control::resources {

// All paths are host paths. Copied whole into every thread and session of a proxy.
struct AgentControlConfig {
  explicit AgentControlConfig(daemon_api::paths::DaemonPaths paths) : daemon_paths(std::move(paths)) {}

  // The proxy of the agent whose directory is `agent_dir` and workspace `workspace`: its token and
  // socket in runtime/, its sandbox's home in sandbox-home/, its nested agents in children/.
  static AgentControlConfig for_agent_dir(daemon_api::paths::DaemonPaths paths, const std::filesystem::path& agent_dir,
                                          std::filesystem::path workspace) {
    AgentControlConfig config(std::move(paths));
    config.token_file = agent_dir / "runtime" / "agent_control_token";
    config.controlled_workspace = std::move(workspace);
    config.runtime_dir = agent_dir / "runtime";
    config.sandbox_home = agent_dir / "sandbox-home";
    config.children_dir = agent_dir / "children";
    return config;
  }

  // The agent directory joined with runtime/agent_control_token.
  std::filesystem::path token_file;
  daemon_api::paths::DaemonPaths daemon_paths;
  // Started as the daemon when none answers.
  std::filesystem::path cli_executable;
  // Seen inside the sandbox as /workspace.
  std::filesystem::path controlled_workspace;
  // /runtime; holds the socket.
  std::filesystem::path runtime_dir;
  // /home/agent.
  std::filesystem::path sandbox_home;
  // /agents: the root of the agent's nested agent directories.
  std::filesystem::path children_dir;
  // Host programs already chosen for providers; a lookup takes the last pair of a name.
  std::vector<std::pair<std::string, std::filesystem::path>> provider_binaries;
  // Handed on to nested agents.
  world::SandboxConfig sandbox;
  // The run of the controlled agent; the parent of the runs it registers.
  std::optional<std::filesystem::path> run_file;
  // Clients served at once, each on a thread of its own; more wait in the socket's queue.
  std::size_t most_clients = 64;
  // How long after its accept a client's hello may come; its connection is closed after.
  std::chrono::milliseconds hello_time{10'000};
  // How long the daemon may take to welcome a client, and to answer a forwarded request (some
  // start or stop agents); the client's connection is closed after.
  std::chrono::milliseconds welcome_time{30'000};
  std::chrono::milliseconds answer_time{600'000};
};

// A hash map from text keys behind its own mutex, shared by a proxy's sessions and its shutdown.
// Each access locks it for one map operation; no two registries are ever locked together.
template <class Value>
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Value> entries;
};

}  // namespace zorvane::agent_control::resources
