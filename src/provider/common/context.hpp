#pragma once

// What every provider operation is given: the agent's paths, its settings and, for a sandboxed
// agent, its sandbox layout.

#include "sandbox/layout.hpp"
#include "vocabulary/agent_paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::provider {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct AgentSettings {
  std::string model;
  std::string permission_mode;
  std::string initial_prompt;
  std::string lifecycle_prompt;
  std::string auto_continue_prompt;
  std::vector<std::string> extra_args;
  // Where a name is looked up, its last pair counts.
  EnvPairs extra_env;
  // A structured session: the prompts are not required.
  bool structured = false;
  bool sandboxed = false;

  // Unless structured: model, permission mode and the three prompts, in this order, must hold
  // something other than white space. Throws ProviderError InvalidConfig "{} is required".
  void validate() const;
};

struct AgentContext {
  vocabulary::AgentPaths paths;
  AgentSettings settings;
  std::optional<sandbox::SandboxLayout> sandbox;

  // Paths first, then settings.
  void validate() const {
    paths.validate();
    settings.validate();
  }
};

// What a sandboxed agent of a kind reads, writes and inherits.
struct SandboxRequirements {
  std::vector<std::filesystem::path> read_paths;
  std::vector<std::filesystem::path> write_paths;
  std::vector<std::string> env_names;
  bool sandboxed = false;
  bool operator==(const SandboxRequirements&) const = default;
};

}  // namespace zorvane::provider
