#pragma once

// A session's started world: its run and its child process. The registry and an open still
// under way may both hold it, so every use of the child goes through its lock. Blocking.

#include "daemon_api/client/run_registration.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zorvane::app::previews {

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

 private:
  const std::string run_id_;
  const std::filesystem::path run_file_;
  const std::filesystem::path log_file_;
  std::mutex mutex_;
  std::optional<util::Child> child_;  // guarded by mutex_; empty once stopped
};

}  // namespace zorvane::app::previews
