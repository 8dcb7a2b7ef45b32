/*
 * Builds the daemon.json record from this process and writes it, rewording any failure of that
 * write.
 */
#include "daemon/server/daemon_metadata.hpp"

#include "daemon/server/version.hpp"
#include "daemon_api/protocol/handshake.hpp"
#include "persistence/state_file.hpp"
#include "util/error.hpp"

#include <unistd.h>

namespace zorvane::daemon::server {

DaemonMetadata current_metadata(std::string daemon_id) {
  // The pid is narrowed to 32 bits unsigned, and both the version and the protocol version are
  // compiled-in constants.
  return DaemonMetadata{std::move(daemon_id), static_cast<std::uint32_t>(::getpid()), std::string(kDaemonVersion),
                        daemon_api::protocol::kProtocolVersion};
}

void write_daemon_metadata(const daemon_api::paths::DaemonPaths& paths, const DaemonMetadata& metadata) {
  try {
    persistence::write_json_atomic(paths.metadata(), metadata);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to write daemon metadata: ") + error.what());
  }
}

}  // namespace zorvane::daemon::server
