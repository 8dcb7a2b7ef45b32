#pragma once

// Records one agent's workspace while the agent works: a starting snapshot when notifications
// are available, then one event for every rescan that finds a difference, each content stored
// once as a blob. One thread per recorder, named "zorvane-workspace-<agent name>" (cut to the
// system's 15 bytes); nothing it meets ends the process.

#include "notify/watcher.hpp"
#include "workspace/recording_format.hpp"
#include "workspace/scan.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace zorvane::workspace {

struct WorkspaceRecorderConfig {
  std::string agent_id;
  std::string agent_name;
  std::filesystem::path source_dir;
  std::filesystem::path events_file;
  std::filesystem::path blob_dir;
  // Pause between scans when polling.
  std::chrono::milliseconds poll_interval{500};
  // Longest quiet time before a scan when notifications run.
  std::chrono::milliseconds reconcile_interval{30'000};
  // Makes the notifier; empty for inotify (tests inject failing or scripted ones).
  notify::WatcherFactory watcher_factory;

  // events_file and blob_dir inside `record_dir`; the intervals from
  // ZORVANE_WORKSPACE_RECORD_POLL_MS and ZORVANE_WORKSPACE_RECONCILE_SECONDS (an optional "+"
  // then digits; anything else, or 0, keeps the default).
  static WorkspaceRecorderConfig for_workspace(std::string agent_id, std::string agent_name,
                                               std::filesystem::path source_dir,
                                               const std::filesystem::path& record_dir);
};

// A positive whole number as the interval variables are written; nothing otherwise.
std::optional<std::uint64_t> parse_interval_value(std::string_view text);

// The running recorder. stop() waits for its final update; dropping the handle only asks it to
// stop (it finishes its final update on its own).
class WorkspaceRecorderHandle {
 public:
  WorkspaceRecorderHandle(WorkspaceRecorderHandle&&) noexcept = default;
  WorkspaceRecorderHandle& operator=(WorkspaceRecorderHandle&&) = delete;
  ~WorkspaceRecorderHandle();

  // Returns once every change made before the call is in the event log (unless writing failed).
  void stop() &&;

 private:
  friend struct RecorderStart;
  WorkspaceRecorderHandle(std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread)
      : stop_flag_(std::move(stop_flag)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

// Creates the source folder, the events file's folder and the blob folder, then starts the
// thread. The error text when a folder cannot be made or the thread not started; nothing runs then.
std::variant<WorkspaceRecorderHandle, std::string> start_workspace_recorder(WorkspaceRecorderConfig config);

// One rescan: the changes since `state` are appended as one event; `state` moves on only once
// that event is written, so a failed write loses nothing. False when the scan failed (nothing
// changes then).
bool update_recording(const WorkspaceRecorderConfig& config, FileStates& state);
// The same with options made once and a cache kept from scan to scan (both as the recorder keeps
// them); the cache moves on with `state`.
bool update_recording(const WorkspaceRecorderConfig& config, const ScanOptions& options, FileStates& state,
                      DigestCache& cache);
// The scan options of a configuration: its events file and blob folder are left out when they lie
// inside the source folder.
ScanOptions scan_options(const WorkspaceRecorderConfig& config);

// Appends one event to the log (creating it and its folder); nothing without changes. Throws
// util::IoError.
void append_event(const WorkspaceRecorderConfig& config, bool initial, const std::vector<WorkspaceChange>& changes);

}  // namespace zorvane::workspace
