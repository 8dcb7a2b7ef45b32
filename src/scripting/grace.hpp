#pragma once

// The grace period of a stop, from whole seconds as a script gives them.

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace zorvane::scripting {

// A century: any longer and the stop's deadline would not fit the clock.
inline constexpr std::uint64_t kMaxGraceSeconds = 100ULL * 365 * 24 * 60 * 60;

// Refused past kMaxGraceSeconds rather than wrapped into a kill without waiting.
inline std::chrono::milliseconds grace_period(std::uint64_t seconds) {
  if (seconds > kMaxGraceSeconds) {
    throw util::Error("grace_seconds must be at most " + std::to_string(kMaxGraceSeconds) + "; got " +
                      std::to_string(seconds));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace zorvane::scripting
