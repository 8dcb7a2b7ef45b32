#pragma once

#include "vocabulary/agent_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::sandbox {

// How one sandboxed agent's file system is assembled: which host directories become its home,
// workspace, logs and runtime, where its program is mounted, which tool roots are added and which
// variables are removed. Built by for_agent, completed by the agent launcher and the provider
// adapter through the builders, turned into bwrap arguments by wrap_command_unchecked. A plain
// value; the five guest directories and the prompt path never change after for_agent.
struct SandboxLayout {
  std::filesystem::path host_home;
  std::filesystem::path host_children;
  std::filesystem::path host_binary;
  std::string guest_workspace = "/workspace";
  std::string guest_home = "/home/agent";
  std::string guest_agents = "/agents";
  std::string guest_logs = "/logs";
  std::string guest_runtime = "/runtime";
  std::string guest_system_prompt = "/tmp/system_prompt.md";
  std::string guest_binary;
  // Removed inside the sandbox, in order; duplicates are kept.
  std::vector<std::string> unset_env;
  // Set ("/plugin") for Claude; also switches on its own mounts and removals.
  std::optional<std::string> claude_plugin;
  // The agent program's package root ("/sandbox-codex" or "/sandbox-kimi"), set together.
  std::optional<std::string> binary_guest_root;
  std::optional<std::filesystem::path> binary_host_root;
  std::optional<std::filesystem::path> binary_entry;
  // A Node.js installation (the directory holding bin/node), set together.
  std::optional<std::filesystem::path> node_host_root;
  std::optional<std::string> node_guest_root;
  // Mounted at /sandbox-deps.
  std::optional<std::filesystem::path> deps_root;
  // Bound over /etc/hosts when it is a regular file.
  std::optional<std::filesystem::path> hosts_file;
  // Bound over /dev/shm.
  std::optional<std::filesystem::path> shm_dir;
  // The port the agent is told its world capability proxy listens on (ZORVANE_WORLD_HTTP_PROXY_PORT);
  // served inside the sandbox's network by a relay to the proxy's socket in the runtime folder.
  std::optional<std::uint16_t> world_proxy_port;
  // The zorvane executable: it sets up the sandbox's network on the host and relays the port inside.
  std::filesystem::path relay_program;
  bool add_deps_lib_to_library_path = true;
  bool enable_weaker_nested_sandbox = false;

  bool operator==(const SandboxLayout&) const = default;

  // The layout of the agent whose runtime directory is `paths.runtime_dir`: its home and
  // children directories beside that runtime directory, its program `host_binary` mounted at
  // "/sandbox-bin/" + `guest_binary_name`. Never fails.
  static SandboxLayout for_agent(const vocabulary::AgentPaths& paths, std::filesystem::path host_binary,
                                 const std::string& guest_binary_name);

  SandboxLayout with_node_root(std::filesystem::path root) &&;
  SandboxLayout with_claude_plugin() &&;
  SandboxLayout with_codex_binary_root(std::filesystem::path root, std::filesystem::path entry) &&;
  SandboxLayout with_unset_env(std::string name) &&;

  // The path under which the agent sees a host path: the system prompt file, then the home,
  // children, workspace, logs and runtime directories of the agent directory, matched by whole
  // components. Other paths come back unchanged.
  std::filesystem::path host_to_guest(const std::filesystem::path& host) const;
};

// The parent directory, ignoring trailing separators ("a/b/" gives "a"); empty when none.
std::filesystem::path parent_dir(const std::filesystem::path& path);

// Whether two paths have the same components ("/usr/" and "/usr" do; "." pieces are skipped).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zorvane::sandbox
