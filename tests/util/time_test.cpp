/*
 * Checks conversion between millisecond Unix timestamps and RFC 3339 text in both directions. The
 * millisecond formatter writes UTC with a Z, with or without three fraction digits. The offset
 * formatter takes a system clock time point and writes the fewest fraction digits that keep it
 * exact. The parser accepts Z or numeric offsets, lower-case t and z, and a space separator. It
 * also takes extra fraction digits, truncated to milliseconds. It refuses impossible dates, a
 * missing zone, trailing text and times before the epoch.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::util {
namespace {

TEST(Rfc3339, FormatsUtcWithZ) {
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(0, TimePrecision::Millis), "1970-01-01T00:00:00.000Z");
  // 2024-02-29T23:59:59.007Z: a leap day, padding of every field.
  EXPECT_EQ(format_rfc3339(1709251199007, TimePrecision::Millis), "2024-02-29T23:59:59.007Z");
  EXPECT_EQ(format_rfc3339(1709251199007), "2024-02-29T23:59:59Z");
}

TEST(Rfc3339, OffsetFormShowsTheFewestFractionDigitsThatAreExact) {
  const auto base = std::chrono::sys_days{std::chrono::January / 2 / 2024} + std::chrono::hours(3);
  EXPECT_EQ(format_rfc3339_offset(base), "2024-01-02T03:00:00+00:00");
  EXPECT_EQ(format_rfc3339_offset(base + std::chrono::milliseconds(120)), "2024-01-02T03:00:00.120+00:00");
  EXPECT_EQ(format_rfc3339_offset(base + std::chrono::microseconds(1)), "2024-01-02T03:00:00.000001+00:00");
  EXPECT_EQ(format_rfc3339_offset(base + std::chrono::nanoseconds(5)), "2024-01-02T03:00:00.000000005+00:00");
}

// Offsets are removed to reach UTC: 01:59:59+02:00 moves back two hours to 23:59:59Z the day
// before, and 21:29:59-02:30 moves forward two and a half hours to that same instant. Digits past
// the third are dropped, not rounded, so .0071234 gives 7 ms.
TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::uint64_t ms;
  };
  for (const Case c :
       {Case{"1970-01-01T00:00:00Z", 0}, Case{"2024-02-29T23:59:59.007Z", 1709251199007},
        Case{"2024-02-29T23:59:59.0071234Z", 1709251199007}, Case{"2024-02-29t23:59:59.5z", 1709251199500},
        Case{"2024-03-01T01:59:59+02:00", 1709251199000}, Case{"2024-02-29 21:29:59-02:30", 1709251199000}}) {
    EXPECT_EQ(parse_rfc3339(c.text), c.ms) << c.text;
  }
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2024-02-29T24:00:00Z", "2024-02-29T23:59:59", "2024-02-29T23:59:59.Z",
        "2024-02-29T23:59:59Zjunk", "1969-12-31T23:59:59Z", "2024-2-29T23:59:59Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(NowMs, FollowsTheSystemClock) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t now = now_ms();
  EXPECT_GE(now, before);
  // The bound only rules out a wrong clock or unit. The round trip below needs millisecond
  // precision so the text reads back as the same number.
  EXPECT_LT(now - before, 60'000u);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now, TimePrecision::Millis)), now);
}

}  // namespace
}  // namespace zorvane::util
