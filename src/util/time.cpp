/*
 * Converts between milliseconds since the epoch and RFC 3339 text in UTC. The formatters split a
 * time with floor<days> into a calendar date and an hh_mm_ss time of day, then print the fields
 * with fmt. parse_rfc3339 moves a single position through the text with digits and expect, checks
 * the fields, and adds them up through sys_days, subtracting the offset.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zorvane::util {

namespace chrono = std::chrono;

std::uint64_t now_ms() {
  const auto since_epoch = chrono::system_clock::now().time_since_epoch();
  const auto ms = chrono::duration_cast<chrono::milliseconds>(since_epoch).count();
  // A clock reading before the epoch gives 0 rather than wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string format_rfc3339(std::uint64_t ms_since_epoch, TimePrecision precision) {
  const chrono::sys_time<chrono::milliseconds> time{chrono::milliseconds(ms_since_epoch)};
  // floor rounds down to the start of the day, so the time of day below is always between 0 and
  // 86399999 ms.
  const auto day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::milliseconds> clock{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (precision == TimePrecision::Millis) {
    // Three digits with zero padding; for example, 5 ms prints as ".005".
    out += fmt::format(".{:03}", clock.subseconds().count());
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_offset(chrono::system_clock::time_point time) {
  const auto ns = chrono::time_point_cast<chrono::nanoseconds>(time);
  const auto day = chrono::floor<chrono::days>(ns);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::nanoseconds> clock{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos == 0) {
    out += "+00:00";
    return out;
  }
  // For example, 120000000 ns prints ".120"; 120500000 ns is not a whole number of milliseconds
  // but is of microseconds, so it prints ".120500"; anything else prints nine digits.
  if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339(TimePrecision precision) { return format_rfc3339(now_ms(), precision); }

namespace {

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // Fails, without moving, when fewer than width characters remain.
  if (pos + width > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

// The position moves only when the character matches.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  // A character must follow the day to separate it from the time.
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  int millis = 0;
  if (expect(text, pos, '.')) {
    std::size_t count = 0;
    // Every fraction digit is consumed but only the first three are kept. ".123456" gives 123, and
    // ".5" gives 5, which the loop below scales to 500.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 3) {
        millis = millis * 10 + (text[pos] - '0');
      }
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }
  int offset_minutes = 0;
  // "Z" means an offset of zero, so nothing more is needed.
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours || !expect(text, pos, ':')) return std::nullopt;
    const auto offset_mins = digits(text, pos, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return std::nullopt;
    // For example, "-05:30" gives -330, and "+02:00" gives 120.
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return std::nullopt;
  }
  // Text left after the offset makes the whole string invalid.
  if (pos != text.size()) return std::nullopt;

  // date.ok() below rejects dates that do not exist, such as February 30.
  const chrono::year_month_day date{chrono::year(*year), chrono::month(static_cast<unsigned>(*month)),
                                    chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is accepted and folded into the next second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Local time minus the offset gives UTC: 12:00 at +02:00 becomes 10:00. A second of 60 simply
  // adds on, carrying into the next minute.
  const auto ms = chrono::sys_days(date).time_since_epoch() + chrono::hours(*hour) +
                  chrono::minutes(*minute - offset_minutes) + chrono::seconds(*second) + chrono::milliseconds(millis);
  const auto count = chrono::duration_cast<chrono::milliseconds>(ms).count();
  // A local time that falls before the epoch in UTC, such as 1970-01-01T00:30:00+01:00, gives
  // nothing.
  if (count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

}  // namespace zorvane::util
