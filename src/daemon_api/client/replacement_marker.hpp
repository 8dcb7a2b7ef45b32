#pragma once

// While a daemon hands itself over to a replacement, its public socket is missing for a moment.
// A client that starts a daemon then would take the socket from the replacement and leave the
// terminals of both daemons out of reach; the marker file tells launchers to wait instead.

#include "daemon_api/paths/daemon_paths.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace zorvane::daemon_api::client {

// A replacement's socket gap lasts at most two handoff line time-outs and the socket restore;
// an older marker was left by a daemon that died mid-replacement.
inline constexpr std::chrono::seconds kReplacementMarkerLifetime{45};

// runtime_dir/"daemon.replacing", holding the replaced daemon's process id.
std::filesystem::path replacement_marker_path(const paths::DaemonPaths& paths);

// True while the marker exists, is younger than its lifetime and names a live process.
bool replacement_in_progress(const paths::DaemonPaths& paths);

// The marker of one replacement: written (mode 0600) by the replaced daemon before it lets go of
// its socket, removed once the socket is owned again, by the replacement or by itself.
class ReplacementMarker {
 public:
  // Throws util::IoError when the marker cannot be written.
  explicit ReplacementMarker(const paths::DaemonPaths& paths);
  ~ReplacementMarker();
  ReplacementMarker(const ReplacementMarker&) = delete;
  ReplacementMarker& operator=(const ReplacementMarker&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace zorvane::daemon_api::client
