#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane::replay {

// Texts placed in a timeline, and tool-input summaries, are cut to these many characters.
inline constexpr std::size_t kTextLimit = 4000;
inline constexpr std::size_t kSummaryLimit = 160;

// The first `max_chars` characters (Unicode scalar values) followed by "..." when the text is
// longer; otherwise the text unchanged.
std::string truncate(std::string_view text, std::size_t max_chars);

// The text up to its first line feed (and a carriage return before it), trimmed, then cut to
// kSummaryLimit characters.
std::string first_line_clipped(std::string_view text);

}  // namespace zorvane::replay
