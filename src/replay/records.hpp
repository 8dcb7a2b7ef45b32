#pragma once

// The timeline of an agent's transcript: messages placed on the world's tick axis, written as
// compact JSON in the field order declared here. The records are only written, never read back.

#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::replay {

// An image a tool returned. The bytes stay in the transcript; `line` (from 1) and `index` (the
// element's position in its content array, from 0) locate them there.
struct ReplayImage {
  std::string media_type;
  std::uint64_t line = 0;
  std::uint64_t index = 0;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  // Set by whoever serves the images, never by the timeline builder.
  std::optional<std::string> url;
  bool operator==(const ReplayImage&) const = default;
  ZORVANE_RECORD(ReplayImage, ZORVANE_FIELD(media_type), ZORVANE_FIELD(line), ZORVANE_FIELD(index),
                 ZORVANE_FIELD(byte_size), ZORVANE_FIELD(sha256), ZORVANE_FIELD(width), ZORVANE_FIELD(height),
                 ZORVANE_FIELD(url))
};

struct ReplayToolResult {
  std::string content;
  std::vector<ReplayImage> images;
  bool is_error = false;
  bool operator==(const ReplayToolResult&) const = default;
  ZORVANE_RECORD(ReplayToolResult, ZORVANE_FIELD(content), ZORVANE_FIELD(images).omit_default(),
                 ZORVANE_FIELD(is_error))
};

struct TextBlock {
  static constexpr std::string_view kWireName = "text";
  std::string text;
  bool operator==(const TextBlock&) const = default;
  ZORVANE_RECORD(TextBlock, ZORVANE_FIELD(text))
};

struct ThinkingBlock {
  static constexpr std::string_view kWireName = "thinking";
  std::string text;
  bool operator==(const ThinkingBlock&) const = default;
  ZORVANE_RECORD(ThinkingBlock, ZORVANE_FIELD(text))
};

struct ToolUseBlock {
  static constexpr std::string_view kWireName = "tool_use";
  std::string id;
  std::string name;
  std::string summary;
  nlohmann::json input;  // null when the call had none
  std::optional<ReplayToolResult> result;
  bool operator==(const ToolUseBlock&) const = default;
  ZORVANE_RECORD(ToolUseBlock, ZORVANE_FIELD(id), ZORVANE_FIELD(name), ZORVANE_FIELD(summary), ZORVANE_FIELD(input),
                 ZORVANE_FIELD(result))
};

struct ReplayAgentBlock : std::variant<TextBlock, ThinkingBlock, ToolUseBlock> {
  using variant::variant;
  ZORVANE_SELF_NAMED_UNION(ReplayAgentBlock, ::zorvane::json::internal("type"))
};

struct ReplayAgentMessage {
  std::string id;
  std::string role;
  std::int64_t timestamp_ms = 0;
  double tick = 0;
  // False only when the tick came from an anchor at exactly this time.
  bool approx = true;
  std::vector<ReplayAgentBlock> blocks;
  bool operator==(const ReplayAgentMessage&) const = default;
  ZORVANE_RECORD(ReplayAgentMessage, ZORVANE_FIELD(id), ZORVANE_FIELD(role), ZORVANE_FIELD(timestamp_ms),
                 ZORVANE_FIELD(tick), ZORVANE_FIELD(approx), ZORVANE_FIELD(blocks))
};

// ---- used only while a timeline is built ----------------------------------------------

// A tool result waiting for the tool use it answers.
struct PendingToolResult {
  std::string tool_use_id;  // may be empty
  std::string content;
  std::vector<ReplayImage> images;
  bool is_error = false;
  bool operator==(const PendingToolResult&) const = default;
};

// A message's content: its own blocks in order, and the tool results it carries in order (they
// leave the message for the tool uses they answer, so their place among the blocks is no matter).
struct RawBlocks {
  std::vector<ReplayAgentBlock> blocks;
  std::vector<PendingToolResult> results;
  bool empty() const { return blocks.empty() && results.empty(); }
};

// What a dialect parser makes of one transcript line.
struct RawReplayAgentMessage {
  std::string id;
  std::string role;
  RawBlocks content;
  std::int64_t timestamp_ms = 0;
};

// A known correspondence between wall time and world tick.
struct TickAnchor {
  std::int64_t timestamp_ms = 0;
  double tick = 0;
};

// A timeline as a compact JSON array.
std::string timeline_json(const std::vector<ReplayAgentMessage>& messages);

}  // namespace zorvane::replay
