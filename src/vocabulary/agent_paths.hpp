#pragma once

#include "json/record.hpp"

#include <filesystem>

namespace zorvane::vocabulary {

// The eight host paths of one agent, filled by the agent launcher from the agent directory.
// The log directory is the parent of `log_file`.
struct AgentPaths {
  std::filesystem::path workspace_dir;
  std::filesystem::path prompt_file;
  std::filesystem::path manifest_file;
  std::filesystem::path session_dir;
  std::filesystem::path transcript_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path log_file;
  std::filesystem::path agent_home_dir;

  bool operator==(const AgentPaths&) const = default;
  ZORVANE_RECORD(AgentPaths, ZORVANE_FIELD(workspace_dir), ZORVANE_FIELD(prompt_file), ZORVANE_FIELD(manifest_file),
                 ZORVANE_FIELD(session_dir), ZORVANE_FIELD(transcript_dir), ZORVANE_FIELD(runtime_dir),
                 ZORVANE_FIELD(log_file), ZORVANE_FIELD(agent_home_dir))

  // Every path must be non-empty (only emptiness is tested), checked in field order: throws
  // ProviderError InvalidConfig "{} is required" naming the first empty field.
  void validate() const;

  // Validates, then creates the five directories (workspace, session, transcript, runtime, agent
  // home) and the parents of the prompt, manifest and log files, in that order, with all missing
  // parents. Throws ProviderError; what was created before a failure stays.
  void create_dirs() const;
};

// Creates the parent of `path` with all missing parents. A path without a parent (the root, an
// empty path) throws ProviderError InvalidConfig "{} has no parent directory"; a single relative
// component has the empty parent, which needs nothing. Failures throw ProviderError Io.
void create_parent_dir(const std::filesystem::path& path);

}  // namespace zorvane::vocabulary
