/*
 * Builds an agent timeline from a transcript file. The dialect parser is chosen from the first
 * line. Each later line passes through that parser, which yields messages, tool results and tick
 * anchors. Results are then attached to the tool uses they answer, and anchors are sorted and
 * deduplicated. Each message gets a tick by interpolation or extrapolation between anchors.
 * Messages are then ordered by tick and either clipped at the first tick or shifted onto it. A
 * read or UTF-8 failure discards everything and returns only the error text.
 */
#include "replay/timeline.hpp"

#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace zorvane::replay {

namespace {

// Timestamps are whole milliseconds, so a time difference below this is exactly zero. It also
// serves as the tolerance for equal ticks.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Tool results go to the tool uses they answer: the latest message with the call wins, and so
// does the latest result for one call.
void attach_results(std::vector<ReplayAgentMessage>& messages, std::vector<PendingToolResult>& results) {
  // Each call id names the first such tool use of the latest message that has one.
  std::unordered_map<std::string_view, ToolUseBlock*> uses;
  // The keys view ids inside the messages and the values point into them, so messages must not
  // change while the map is used. Later messages overwrite the entries of earlier ones.
  for (ReplayAgentMessage& message : messages) {
    // Backwards, so that within a message the first block is the one kept.
    for (auto block = message.blocks.rbegin(); block != message.blocks.rend(); ++block) {
      if (auto* use = std::get_if<ToolUseBlock>(&*block)) uses[use->id] = use;
    }
  }
  // Results come in transcript order, so a later result for the same id overwrites an earlier one.
  // A result with an unknown id is dropped.
  for (PendingToolResult& result : results) {
    if (result.tool_use_id.empty()) continue;
    const auto found = uses.find(result.tool_use_id);
    if (found != uses.end()) {
      found->second->result = ReplayToolResult{std::move(result.content), std::move(result.images), result.is_error};
    }
  }
}

// Only anchors with the same time and ticks within kEpsilon merge. Anchors (1000, 10) and (1000,
// 12) are both kept.
void sort_and_merge_anchors(std::vector<TickAnchor>& anchors) {
  const auto earlier = [](const TickAnchor& a, const TickAnchor& b) { return a.timestamp_ms < b.timestamp_ms; };
  // Transcripts are written in time order: a sorted list stays as it is, as a stable sort would leave it.
  if (!std::is_sorted(anchors.begin(), anchors.end(), earlier)) {
    std::stable_sort(anchors.begin(), anchors.end(), earlier);
  }
  std::vector<TickAnchor> kept;
  kept.reserve(anchors.size());
  for (const TickAnchor& anchor : anchors) {
    if (!kept.empty() && kept.back().timestamp_ms == anchor.timestamp_ms &&
        std::abs(kept.back().tick - anchor.tick) < kEpsilon) {
      continue;
    }
    kept.push_back(anchor);
  }
  anchors = std::move(kept);
}

// The difference is taken in integers before the conversion, so close timestamps keep an exact
// difference.
double time_diff(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b); }

// NaN and negative ticks become 0.
double not_negative(double tick) { return std::isnan(tick) || tick < 0 ? 0.0 : tick; }

}  // namespace

namespace {

// An empty file, a read error, invalid UTF-8 or a first line that is not a JSON object all fall
// back to claude_parser. "protocol_version" is tested before "type", so an object holding both
// goes to kimi_parser.
const TranscriptLineParser& parser_for_first_line(FileLineReader& reader) {
  std::string first;
  try {
    if (!reader.next(first)) return claude_parser();
  } catch (const util::IoError&) {
    return claude_parser();
  }
  if (!utf8::is_valid(first)) return claude_parser();
  const std::optional<nlohmann::json> value = try_parse_json_line(util::trim_unicode(first));
  if (!value || !value->is_object()) return claude_parser();
  if (value->contains("protocol_version")) return kimi_parser();
  const std::string* type = text_member(*value, "type");
  if (type && (*type == "event_msg" || *type == "response_item")) return codex_parser();
  return claude_parser();
}

TimelineResult timeline_of(FileLineReader& reader, std::uint32_t ticks_per_second, std::uint64_t first_tick,
                           const std::vector<ExternalAnchor>& external_anchors, const TranscriptLineParser& parser);

}  // namespace

// A file that cannot be opened also gets claude_parser.
const TranscriptLineParser& detect_transcript_parser(const std::filesystem::path& path) {
  std::optional<FileLineReader> reader;
  try {
    reader.emplace(path);
  } catch (const util::IoError&) {
    return claude_parser();
  }
  return parser_for_first_line(*reader);
}

TimelineResult load_agent_timeline(util::UniqueFd fd, std::uint32_t ticks_per_second, std::uint64_t first_tick) {
  TimelineResult out;
  // The dialect from the first line, then the whole file again from its start.
  util::UniqueFd first(::dup(fd.get()));
  if (!first) {
    out.error = std::string("open failed: ") + util::IoError::last_os_error().what();
    return out;
  }
  FileLineReader probe(std::move(first));
  const TranscriptLineParser& parser = parser_for_first_line(probe);
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    out.error = std::string("read failed: ") + util::IoError::last_os_error().what();
    return out;
  }
  FileLineReader reader(std::move(fd));
  return timeline_of(reader, ticks_per_second, first_tick, {}, parser);
}

// The path form, with no external anchors.
TimelineResult load_agent_timeline(const std::filesystem::path& path, std::uint32_t ticks_per_second,
                                   std::uint64_t first_tick) {
  return load_agent_timeline_with_external_anchors(path, ticks_per_second, first_tick, {},
                                                   detect_transcript_parser(path));
}

// Example with anchors (1000, 10) and (3000, 30): t=3000 gives 30 exactly; t=2000 gives 20 by
// interpolation; t=5000 gives 30 + 2000 × 0.01 = 50; t=0 gives 10 − 10 = 0. With a single anchor
// the nominal ticks_per_ms is the slope. With no anchors every message gets 0.
std::pair<double, bool> place_on_anchors(std::int64_t t, const std::vector<TickAnchor>& anchors, double ticks_per_ms) {
  if (anchors.empty()) return {0.0, true};
  const std::size_t n = anchors.size();
  // The first anchor later than t; the one before it is the last at or before t.
  const auto later = std::upper_bound(anchors.begin(), anchors.end(), t,
                                      [](std::int64_t time, const TickAnchor& a) { return time < a.timestamp_ms; });
  const std::size_t g = static_cast<std::size_t>(later - anchors.begin());
  // upper_bound − 1 is the last anchor at t, so an exact match uses the latest anchor of that
  // time.
  if (g > 0 && anchors[g - 1].timestamp_ms == t) return {anchors[g - 1].tick, false};
  double tick;
  if (g == 0) {
    double slope = ticks_per_ms;
    if (n >= 2) {
      const double d = time_diff(anchors[1].timestamp_ms, anchors[0].timestamp_ms);
      // When the first two anchors share a time, the slope falls back to the nominal rate.
      if (std::abs(d) >= kEpsilon) slope = (anchors[1].tick - anchors[0].tick) / d;
    }
    tick = time_diff(t, anchors[0].timestamp_ms) * slope + anchors[0].tick;
  } else if (g == n) {
    const TickAnchor& last = anchors[n - 1];
    double slope = ticks_per_ms;
    if (n >= 2) {
      const double d = time_diff(last.timestamp_ms, anchors[n - 2].timestamp_ms);
      if (std::abs(d) >= kEpsilon) slope = (last.tick - anchors[n - 2].tick) / d;
    }
    tick = time_diff(t, last.timestamp_ms) * slope + last.tick;
  } else {
    const TickAnchor& before = anchors[g - 1];
    const TickAnchor& after = anchors[g];
    const double d = time_diff(after.timestamp_ms, before.timestamp_ms);
    tick = std::abs(d) < kEpsilon ? before.tick
                                  : (after.tick - before.tick) * (time_diff(t, before.timestamp_ms) / d) + before.tick;
  }
  // Extrapolation below the first anchor can go negative, and any such tick is clamped to 0.
  return {not_negative(tick), true};
}

TimelineResult load_agent_timeline_with_external_anchors(const std::filesystem::path& path,
                                                         std::uint32_t ticks_per_second, std::uint64_t first_tick,
                                                         const std::vector<ExternalAnchor>& external_anchors,
                                                         const TranscriptLineParser& parser) {
  std::optional<FileLineReader> reader;
  try {
    reader.emplace(path);
  } catch (const util::IoError& e) {
    TimelineResult out;
    out.error = std::string("open failed: ") + e.what();
    return out;
  }
  return timeline_of(*reader, ticks_per_second, first_tick, external_anchors, parser);
}

namespace {

TimelineResult timeline_of(FileLineReader& reader, std::uint32_t ticks_per_second, std::uint64_t first_tick,
                           const std::vector<ExternalAnchor>& external_anchors, const TranscriptLineParser& parser) {
  TimelineResult out;
  std::vector<TickAnchor> anchors;
  std::optional<std::int64_t> earliest_external;
  // External anchors come first, and their earliest time becomes the cut-off for transcript lines.
  for (const auto& [time, tick] : external_anchors) {
    anchors.push_back(TickAnchor{time, static_cast<double>(tick)});
    earliest_external = std::min(earliest_external.value_or(time), time);
  }

  // Messages with blocks of their own, in transcript order, and the tool results that leave
  // their messages, in the same order; ticks are placed once every anchor is known.
  std::vector<ReplayAgentMessage> messages;
  std::vector<PendingToolResult> results;
  std::string line;
  std::uint64_t line_number = 0;
  try {
    while (reader.next(line)) {
      ++line_number;
      // Invalid UTF-8 aborts the whole load. Lines that are not JSON are only skipped.
      if (!utf8::is_valid(line)) {
        out.error = std::string("read failed: ") + kInvalidUtf8Text;
        return out;
      }
      const std::string_view trimmed = util::trim_unicode(line);
      if (trimmed.empty()) continue;
      const std::optional<nlohmann::json> value = try_parse_json_line(trimmed);
      if (!value) continue;
      const std::optional<std::int64_t> t = parser.parse_timestamp_ms(*value);
      // Lines without a timestamp, or before the earliest external anchor, are skipped entirely,
      // anchors included.
      if (!t || (earliest_external && *t < *earliest_external)) continue;
      // An anchor is recorded even when the line yields no message.
      if (const auto tick = parser.extract_tick_anchor(*value)) {
        anchors.push_back(TickAnchor{*t, static_cast<double>(*tick)});
      }
      if (auto message = parser.parse_message(*value, *t, line_number)) {
        // A message that carries only tool results gives up its results but adds no timeline
        // entry.
        for (PendingToolResult& result : message->content.results) results.push_back(std::move(result));
        if (!message->content.blocks.empty()) {
          messages.push_back(ReplayAgentMessage{std::move(message->id), std::move(message->role), message->timestamp_ms,
                                                0.0, true, std::move(message->content.blocks)});
        }
      }
    }
  } catch (const util::IoError& e) {
    out.error = std::string("read failed: ") + e.what();
    return out;
  }

  // Attachment runs before sorting, because the "latest wins" rule depends on transcript order.
  attach_results(messages, results);
  // place_on_anchors needs anchors sorted by time.
  sort_and_merge_anchors(anchors);
  // For example, 20 ticks per second is 0.02 ticks per millisecond.
  const double ticks_per_ms = static_cast<double>(ticks_per_second) / 1000.0;
  for (ReplayAgentMessage& message : messages) {
    std::tie(message.tick, message.approx) = place_on_anchors(message.timestamp_ms, anchors, ticks_per_ms);
  }
  // Equal ticks are ordered by timestamp, and the stable sort keeps transcript order for full
  // ties.
  const auto before = [](const ReplayAgentMessage& a, const ReplayAgentMessage& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    return a.timestamp_ms < b.timestamp_ms;
  };
  if (!std::is_sorted(messages.begin(), messages.end(), before)) {
    std::stable_sort(messages.begin(), messages.end(), before);
  }

  const double first = static_cast<double>(first_tick);
  // With external anchors, ticks stay absolute and messages below first_tick are dropped.
  if (!external_anchors.empty()) {
    std::erase_if(messages, [&](const ReplayAgentMessage& m) { return m.tick < first; });
  } else if (!messages.empty()) {
    // For example, with first_tick 100 and an earliest tick of 3.5, delta is 96.5 and every tick
    // rises by it. The max keeps every tick at or above first_tick.
    const double delta = first - messages.front().tick;
    if (std::abs(delta) >= kEpsilon) {
      for (ReplayAgentMessage& message : messages) {
        message.tick = std::max(message.tick + delta, first);
      }
    }
  }
  out.messages = std::move(messages);
  return out;
}

}  // namespace

}  // namespace zorvane::replay
