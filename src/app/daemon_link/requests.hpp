#pragma once

// What the runtimes, runs and terminals routes work out beside their one daemon request
// (daemon_link::request): the run list as the browser gets it, and where a new terminal starts.

#include "daemon_api/protocol/envelope.hpp"
#include "http/message.hpp"
#include "json/record.hpp"
#include "run/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::app::daemon_link {

// Wrong answer kinds to `stop`, worded by what was stopped.
inline constexpr std::string_view kInvalidRunStop = "daemon returned an invalid run stop response";
inline constexpr std::string_view kInvalidTerminalStop = "invalid daemon response";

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

// Where a new terminal starts: `cwd` (absolute, or relative to `root`; empty or absent: `root`),
// canonical. A refusal is the status and message to answer with: 400 "invalid terminal directory:
// {os error}", 403 "terminal directory must be inside the app root" (a link out of the root
// included). Reads the file system.
struct CwdRefusal {
  http::Status status;
  std::string message;
};
std::variant<std::filesystem::path, CwdRefusal> resolve_cwd(const std::filesystem::path& root,
                                                            const std::optional<std::string>& cwd);

}  // namespace zorvane::app::daemon_link
