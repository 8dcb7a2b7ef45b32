#pragma once

// A nested HTTP environment connection: what must stay alive while an agent's nested agent uses an
// environment the agent runs. Dropping it stops what it holds.

#include <filesystem>

namespace zorvane::agent_control_resources {

struct PendingEnvironmentConnection {
  // The host directory of the joining agent: only a launch for this directory may take it over.
  std::filesystem::path agent_dir;
};

}  // namespace zorvane::agent_control_resources
