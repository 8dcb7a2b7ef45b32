#pragma once

// The run list as GET /api/runs gives it: the daemon's live runs and history merged, each with its
// run record and its place in the app root.

#include "daemon_api/protocol/envelope.hpp"
#include "json/record.hpp"
#include "run/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::runs {

// One run as GET /api/runs lists it.
struct RunEntry {
  std::string id;
  std::string run_file;  // as the daemon recorded it
  std::string run_dir;   // its parent as text: "" for a bare name, "." for no parent
  // The canonical run file relative to the app root, with "/" separators; null outside the root.
  std::optional<std::string> workspace_path;
  bool live = false;
  std::uint64_t last_registered_ms = 0;
  run::ZorvaneRun run;
  ZORVANE_RECORD(RunEntry, ZORVANE_FIELD(id), ZORVANE_FIELD(run_file), ZORVANE_FIELD(run_dir),
                 ZORVANE_FIELD(workspace_path).write_null(), ZORVANE_FIELD(live), ZORVANE_FIELD(last_registered_ms),
                 ZORVANE_FIELD(run))
};

// The daemon's live runs and history as one list, newest registration first (a stable sort, so
// equal times keep the daemon's order; live runs missing from the history come after it with
// time 0). Runs are matched by their canonical run files; a run whose file does not load is left
// out. Reads files: call it on the blocking pool.
std::vector<RunEntry> run_entries(const std::filesystem::path& root, daemon_api::protocol::ListRunsResponse listed);

}  // namespace zorvane::app::runs
