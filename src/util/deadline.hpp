#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace zorvane::util {

// Milliseconds until `deadline`, rounded up (a poll(2) timeout that never wakes early), 0 once it
// has passed.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Waits until `fd` is readable or closed, retrying interruptions, at most until `deadline`; false
// when the time ran out. Throws IoError.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace zorvane::util
