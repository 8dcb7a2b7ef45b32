#pragma once

// daemon.json in the runtime directory: who the running daemon is. Written once at start-up,
// removed by the stop sequence; the daemon never reads it back.

#include "daemon_api/paths/daemon_paths.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <string>

namespace zorvane::daemon::server {

struct DaemonMetadata {
  std::string daemon_id;
  std::uint32_t pid = 0;
  std::string version;
  std::uint16_t protocol_version = 0;
  bool operator==(const DaemonMetadata&) const = default;
  ZORVANE_RECORD(DaemonMetadata, ZORVANE_FIELD(daemon_id), ZORVANE_FIELD(pid), ZORVANE_FIELD(version),
                 ZORVANE_FIELD(protocol_version))
};

// This process as the daemon with that id.
DaemonMetadata current_metadata(std::string daemon_id);

// Writes daemon.json atomically. Throws util::Error "failed to write daemon metadata: {}".
void write_daemon_metadata(const daemon_api::paths::DaemonPaths& paths, const DaemonMetadata& metadata);

}  // namespace zorvane::daemon::server
