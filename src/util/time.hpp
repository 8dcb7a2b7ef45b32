#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// A file's modification time in nanoseconds since the epoch; 0 before it.
inline unsigned __int128 modified_ns(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
}

// Milliseconds since 1970-01-01T00:00:00 UTC from the system clock; 0 when the clock reads earlier.
std::uint64_t now_ms();

enum class TimePrecision { Seconds, Millis };

// RFC 3339 text in UTC with a "Z" suffix: "2024-05-01T12:00:00Z" or "2024-05-01T12:00:00.123Z".
std::string format_rfc3339(std::uint64_t ms_since_epoch, TimePrecision precision = TimePrecision::Seconds);

// RFC 3339 text in UTC with the offset "+00:00" and a fraction of 3, 6 or 9 digits, the fewest that
// show the sub-second part exactly (none when it is zero): "2024-01-02T03:00:00.120+00:00".
std::string format_rfc3339_offset(std::chrono::system_clock::time_point time);

// The current time as RFC 3339 text.
std::string now_rfc3339(TimePrecision precision = TimePrecision::Seconds);

// Reads RFC 3339 text ("T" or space between date and time, any fraction, "Z" or a numeric offset)
// into milliseconds since the epoch, fractions below a millisecond cut off. Nothing when the text
// is not a valid time or lies before the epoch.
std::optional<std::uint64_t> parse_rfc3339(std::string_view text);

}  // namespace zorvane::util
