#pragma once

// A web preview's dev server: started as the leader of a new process group, its standard output
// and error copied to a log file by a pump thread, stopped together with its group. The session
// map and an open still waiting for it may both hold it, so every use of the child goes through
// its lock. Blocking.
//
// The log is cut while it is written: past 8 MiB it starts again with its last 64 KiB, so a
// flooding server cannot fill the disk and log_tail still sees the end.

#include "util/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorvane::app::previews {

inline constexpr std::uint64_t kLogCap = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kLogKept = std::uint64_t{64} << 10;

class ManagedChild {
 public:
  // Creates the log's folder and the log (truncated), then starts `command` with both output
  // streams on the pump, in a new process group, killed with its group when the handle drops.
  // Standard input, working folder and environment are the caller's. Throws util::Error
  // "failed to create preview log directory '{}': {}", "failed to open preview log '{}': {}" or
  // "failed to start preview process: {}".
  static std::shared_ptr<ManagedChild> spawn(util::Command command, std::filesystem::path log_path);

  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;
  // Stops the child with a grace of 500 ms.
  ~ManagedChild();

  const std::filesystem::path& log_path() const { return log_path_; }
  pid_t process_group() const { return process_group_; }

  // How the child ended, without reaping it; nothing while it runs or once stopped. Throws
  // util::Error with the system's text.
  std::optional<util::ExitStatus> try_wait();

  // The last `max_bytes` of the log as UTF-8 (a cut character becomes U+FFFD); empty when the
  // log cannot be read.
  std::string log_tail(std::uint64_t max_bytes) const;

  // SIGTERM to the group while the leader is still unreaped (so what it left in its group is
  // reached even when it ended first), up to `grace` for the group to end, SIGKILL to what
  // remains, then reaps the leader and waits a moment for the pump to write the last output.
  // Once: later calls do nothing. Never fails.
  void stop(std::chrono::milliseconds grace);

 private:
  struct Pump;
  ManagedChild(std::filesystem::path log_path, util::Child child, std::shared_ptr<Pump> pump);

  const std::filesystem::path log_path_;
  const pid_t process_group_;
  const std::shared_ptr<Pump> pump_;
  std::mutex mutex_;
  std::optional<util::Child> child_;  // guarded by mutex_; empty once stopped
};

}  // namespace zorvane::app::previews
