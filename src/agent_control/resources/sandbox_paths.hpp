#pragma once

// The sandbox roots /agents, /workspace, /runtime and /home/agent, and the checks that confine what
// an agent names through them to its own places on the host.

#include "agent_control/resources/config.hpp"

#include <filesystem>
#include <string>

namespace zorvane::agent_control::resources {

// The host path of a sandbox path: the first root (/agents, /workspace, /runtime, /home/agent)
// it begins with, as whole components, replaced by its host directory. Any other path, relative
// ones included, comes back unchanged.
std::filesystem::path map_sandbox_path(const std::filesystem::path& path, const AgentControlConfig& config);

// The same for an environment value, compared as text: a root alone, or a root followed by "/".
std::string map_sandbox_value(const std::string& value, const AgentControlConfig& config);

// Whether `path` begins with `prefix` as whole components (equal included).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Checks a host path as a nested agent directory: a child below children_dir, made only of plain
// names, reached without a symbolic link (a part that does not exist yet is accepted). Creates
// children_dir. Throws util::Error:
//   "nested agent directory must live under the dedicated /agents root"
//   "nested agent directory must name a child below /agents"
//   "failed to create nested agent root {}: {}"
//   "nested agent directory may not traverse symlink {}"
//   "failed to inspect nested agent directory {}: {}"
void ensure_nested_agent_dir(const std::filesystem::path& host_dir, const AgentControlConfig& config);

// The canonical host path of a run.json below the controlled workspace. Throws util::Error:
//   "nested run file must end in run.json"
//   "failed to resolve controlled workspace {}: {}"
//   "failed to resolve nested run file {}: {}"
//   "nested run file must live under /workspace"
std::filesystem::path resolve_nested_run_file(const std::filesystem::path& sandbox_path,
                                              const AgentControlConfig& config);

// The canonical path, or util::Error "{failure} {path}: {system error}".
std::filesystem::path canonical_or_throw(const std::filesystem::path& path, const std::string& failure);

}  // namespace zorvane::agent_control::resources
