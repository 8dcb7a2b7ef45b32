#pragma once

// The new daemon's end of the handoff. Every function blocks; run them on the blocking pool.

#include "daemon/handoff/line_io.hpp"
#include "daemon/handoff/manifest.hpp"
#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::handoff {

// What the replacement holds after receiving: the manifest, one owned PTY master descriptor per
// terminal in the same order, and the connection for the rest of the exchange.
struct ReceivedHandoff {
  HandoffManifest manifest;
  std::vector<util::UniqueFd> fds;
  Connection connection;
};

// Connects to the private socket, presents the token, reads and validates the manifest, answers
// "validated" and receives the descriptors. Throws util::IoError (the connection is closed and
// nothing more was written).
ReceivedHandoff receive(const std::filesystem::path& socket_path, const std::string& token);

void report_restored(int connection);
// Waits for "socket_released" ("source daemon did not release its public socket").
void wait_socket_released(int connection);
// Writes {"daemon_id":…,"pid":…,"state":"ready"}.
void report_ready(int connection, std::uint32_t pid, std::string_view daemon_id);
// Waits for "committed" ("source daemon did not commit replacement").
void wait_commit(int connection);
void report_owned(int connection);

}  // namespace zorvane::daemon::handoff
