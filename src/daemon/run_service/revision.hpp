#pragma once

// The published run-catalogue revision: one counter that rises by exactly 1 at every publication
// and wakes everyone waiting for a change. Copies share the same channel.

#include "async/watch.hpp"

#include <cstdint>

namespace zorvane::daemon::run_service {

using RevisionChannel = async::Watch<std::uint64_t>;

// Adds 1 under the channel's lock and wakes the waiting receivers. Any thread may call it.
inline void publish(RevisionChannel& channel) {
  channel.modify([](std::uint64_t& value) { ++value; });
}

}  // namespace zorvane::daemon::run_service
