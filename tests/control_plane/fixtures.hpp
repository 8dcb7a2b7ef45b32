#pragma once

// Sample records shared by the control-plane tests, matching the files in data/.

#include "control_plane/messages.hpp"
#include "control_plane/service.hpp"

#include <string>

namespace zorvane::control_plane::test {

// The text of data/<name>.json without its final line feed.
std::string golden(const std::string& name);

inline std::string sample_workspace_id() {
  return "root:5739acc3837392cb74ecdce456cfd2d620fa222e6d4e633eaddf5056a31d3925";
}

RuntimeSummary agent_runtime();
RuntimeSummary terminal_runtime();
ActiveRunSummary full_active_run();
CatalogRunSummary full_run();
CatalogRunSummary default_run();
DaemonSnapshot full_snapshot();
DaemonSnapshot empty_snapshot();

}  // namespace zorvane::control_plane::test
