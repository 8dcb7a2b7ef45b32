/*
 * Formats time points for run records and supplies the system RunEnvironment used outside tests.
 */
#include "run/clock.hpp"

#include "util/time.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

namespace zorvane::run {

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

Civil civil(TimePoint time) {
  using namespace std::chrono;
  // Taking the floor at the day boundary keeps times before the epoch right. floor rounds down, so
  // the time of day is never negative.
  const auto ns = time_point_cast<nanoseconds>(time);
  const auto day_start = floor<days>(ns);
  const year_month_day date{day_start};
  const hh_mm_ss<nanoseconds> clock{ns - day_start};
  return Civil{static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()),
               static_cast<unsigned>(date.day()),
               static_cast<unsigned>(clock.hours().count()),
               static_cast<unsigned>(clock.minutes().count()),
               static_cast<unsigned>(clock.seconds().count()),
               static_cast<std::uint32_t>(clock.subseconds().count())};
}

}  // namespace

const RunEnvironment& RunEnvironment::system() {
  // Built once. Neither lambda captures anything, so the shared environment never changes.
  static const RunEnvironment env{[] { return std::chrono::system_clock::now(); }, [] { return util::new_uuid(); }};
  return env;
}

std::string format_timestamp(TimePoint time) { return util::format_rfc3339_offset(time); }

std::string format_id_time(TimePoint time) {
  const Civil c = civil(time);
  // Sub-seconds are dropped, so two times within the same second give the same text.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace zorvane::run
