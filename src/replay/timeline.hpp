#pragma once

// An agent's transcript as a timeline: its messages with tool results attached to their calls,
// placed on the world's tick axis by the anchors the transcript reports (and any given from
// outside), ordered by tick. Runs on the caller's thread and reads the file there.

#include "replay/records.hpp"
#include "replay/transcript_parser.hpp"
#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::replay {

// A timeline, or the error text: "open failed: {}" or "read failed: {}" (a line that could not
// be read or is not UTF-8; nothing of the file is returned then).
struct TimelineResult {
  std::vector<ReplayAgentMessage> messages;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

// An anchor from outside the transcript: (milliseconds since the epoch, world tick).
using ExternalAnchor = std::pair<std::int64_t, std::uint64_t>;

// The parser of the file's dialect, told by its first line: Kimi when it is an object with a
// "protocol_version" member, Codex when its "type" is "event_msg" or "response_item", Claude
// otherwise (and when the file or its first line cannot be read).
const TranscriptLineParser& detect_transcript_parser(const std::filesystem::path& path);

TimelineResult load_agent_timeline(const std::filesystem::path& path, std::uint32_t ticks_per_second,
                                   std::uint64_t first_tick);
// The same, read from a descriptor open on the transcript (at any offset; it is read from the
// start), which it takes.
TimelineResult load_agent_timeline(util::UniqueFd fd, std::uint32_t ticks_per_second, std::uint64_t first_tick);

// With external anchors, lines earlier than the earliest of them are skipped and messages that
// end up below `first_tick` are dropped; without, the earliest message is moved onto
// `first_tick` and every other keeps its offset from it.
TimelineResult load_agent_timeline_with_external_anchors(const std::filesystem::path& path,
                                                         std::uint32_t ticks_per_second, std::uint64_t first_tick,
                                                         const std::vector<ExternalAnchor>& external_anchors,
                                                         const TranscriptLineParser& parser);

// Where a message at `timestamp_ms` lies on anchors sorted by time: the tick, and whether it
// was interpolated, extrapolated or defaulted rather than read off an anchor at that time.
std::pair<double, bool> place_on_anchors(std::int64_t timestamp_ms, const std::vector<TickAnchor>& anchors,
                                         double ticks_per_ms);

}  // namespace zorvane::replay
