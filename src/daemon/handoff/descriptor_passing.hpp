#pragma once

// The descriptor message of the handoff: one data byte and the PTY master descriptors in one
// SCM_RIGHTS control message.

#include "util/fd.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace zorvane::daemon::handoff {

// Sends the byte 'F' with `fds` attached (nothing is sent for an empty list). The descriptors
// stay open. Throws util::IoError.
void send_descriptors(int socket, std::span<const int> fds);

// Receives exactly `count` descriptors (none read for 0), close-on-exec. Throws util::IoError:
// the operating-system error, "descriptor message was truncated", "expected {count} terminal
// descriptors" or "descriptor message is missing SCM_RIGHTS"; descriptors received on a
// failure are closed.
std::vector<util::UniqueFd> receive_rights(int socket, std::size_t count);

}  // namespace zorvane::daemon::handoff
