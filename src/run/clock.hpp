#pragma once

// The time and the random identifiers that go into run records, injectable so that tests can make
// run files byte for byte predictable.

#include <chrono>
#include <functional>
#include <string>

namespace zorvane::run {

using TimePoint = std::chrono::system_clock::time_point;

struct RunEnvironment {
  std::function<TimePoint()> now;
  // A version 4 UUID in lower-case hyphenated form.
  std::function<std::string()> new_uuid;

  // The system clock and the kernel's random generator.
  static const RunEnvironment& system();
};

// RFC 3339 in UTC with the offset "+00:00"; a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero, the fewest that show it exactly.
std::string format_timestamp(TimePoint time);

// The time part of a run identifier: "%Y%m%dT%H%M%SZ" in UTC.
std::string format_id_time(TimePoint time);

}  // namespace zorvane::run
