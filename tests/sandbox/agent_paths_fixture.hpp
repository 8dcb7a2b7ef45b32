#pragma once

#include "vocabulary/agent_paths.hpp"

#include <filesystem>

namespace zorvane::sandbox {

// An agent's paths laid out under DIR as a run lays them out.
inline vocabulary::AgentPaths agent_paths(const std::filesystem::path& dir) {
  return {
      dir / "workspace", dir / "runtime/system_prompt.md", dir / "manifest.json", dir / "session", dir / "transcripts",
      dir / "runtime",   dir / "logs/agent.log",           dir / "home"};
}

}  // namespace zorvane::sandbox
