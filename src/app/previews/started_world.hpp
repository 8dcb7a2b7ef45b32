#pragma once

// A session's started world: its run and its child process. The registry and an open still
// under way may both hold it, and the watch for ended children too, so every use of the child
// goes through its lock. Blocking.

#include "daemon_api/client/run_registration.hpp"
#include "json/record.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zorvane::app::previews {

// How a child that ended by itself ended, and the outcome its run was finished with.
struct WorldEnd {
  std::string outcome;
  // "exit status: 3", "signal: 9 (SIGKILL)".
  std::string status;
  bool operator==(const WorldEnd&) const = default;
  ZORVANE_RECORD(WorldEnd, ZORVANE_FIELD(outcome), ZORVANE_FIELD(status))
};

class StartedWorld {
 public:
  StartedWorld(std::string run_id, std::filesystem::path run_file, std::filesystem::path log_file, util::Child child);

  const std::string& run_id() const { return run_id_; }
  const std::filesystem::path& run_file() const { return run_file_; }
  const std::filesystem::path& log_file() const { return log_file_; }

  // Whether the child has ended (seen, not reaped) or was stopped. Throws IoError.
  bool ended();

  // Ends the child with its process group (SIGTERM, up to `grace`, SIGKILL; reaped last) and
  // finishes the run with `outcome`, unregistering it. Once: later calls do nothing and give
  // nothing. Gives how the child ended. Throws util::Error ("failed to kill world process: {}",
  // or the run file's and the daemon's errors).
  std::optional<util::ExitStatus> stop(std::chrono::milliseconds grace, const std::string& outcome,
                                       daemon_api::client::RunRegistrar& registrar);

  // When the child has ended by itself: ends what it left in its group (SIGTERM, up to `grace`,
  // SIGKILL), reaps it and finishes the run with the world run's outcome for its status
  // (world_lifecycle::world_outcome), unregistering it; true then, and end() tells of it. False
  // while the child runs or once it was stopped or finished. Throws as stop does; the child is
  // reaped and end() set whatever the run's finish does.
  bool finish_if_ended(std::chrono::milliseconds grace, daemon_api::client::RunRegistrar& registrar);

  // How the child ended by itself; nothing while it runs or when it was stopped.
  std::optional<WorldEnd> end() const;

 private:
  const std::string run_id_;
  const std::filesystem::path run_file_;
  const std::filesystem::path log_file_;
  mutable std::mutex mutex_;
  std::optional<util::Child> child_;  // guarded by mutex_; empty once stopped or finished
  std::optional<WorldEnd> end_;       // guarded by mutex_
};

}  // namespace zorvane::app::previews
