#pragma once

// Reading one transcript line of an agent's dialect. Parsers hold no state: the same object
// serves any number of files and threads. No operation fails; a line that does not fit gives
// nothing.

#include "replay/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::replay {

class TranscriptLineParser {
 public:
  virtual ~TranscriptLineParser() = default;

  // When the line was written, in milliseconds since the Unix epoch.
  virtual std::optional<std::int64_t> parse_timestamp_ms(const nlohmann::json& line) const = 0;
  // The message the line carries, at `timestamp_ms`; `line_number` (from 1) locates its images.
  virtual std::optional<RawReplayAgentMessage> parse_message(const nlohmann::json& line, std::int64_t timestamp_ms,
                                                             std::uint64_t line_number) const = 0;
  // The world tick the line reports, when it reports one.
  virtual std::optional<std::uint64_t> extract_tick_anchor(const nlohmann::json& line) const = 0;
};

class ClaudeTranscriptParser final : public TranscriptLineParser {
 public:
  std::optional<std::int64_t> parse_timestamp_ms(const nlohmann::json& line) const override;
  std::optional<RawReplayAgentMessage> parse_message(const nlohmann::json& line, std::int64_t timestamp_ms,
                                                     std::uint64_t line_number) const override;
  std::optional<std::uint64_t> extract_tick_anchor(const nlohmann::json& line) const override;
};

class CodexTranscriptParser final : public TranscriptLineParser {
 public:
  std::optional<std::int64_t> parse_timestamp_ms(const nlohmann::json& line) const override;
  std::optional<RawReplayAgentMessage> parse_message(const nlohmann::json& line, std::int64_t timestamp_ms,
                                                     std::uint64_t line_number) const override;
  std::optional<std::uint64_t> extract_tick_anchor(const nlohmann::json& line) const override;
};

class KimiTranscriptParser final : public TranscriptLineParser {
 public:
  std::optional<std::int64_t> parse_timestamp_ms(const nlohmann::json& line) const override;
  std::optional<RawReplayAgentMessage> parse_message(const nlohmann::json& line, std::int64_t timestamp_ms,
                                                     std::uint64_t line_number) const override;
  std::optional<std::uint64_t> extract_tick_anchor(const nlohmann::json& line) const override;
};

// One shared instance of each dialect.
const ClaudeTranscriptParser& claude_parser();
const CodexTranscriptParser& codex_parser();
const KimiTranscriptParser& kimi_parser();

// The message id of a line: the first string among "id", "uuid", "payload"."id",
// "payload"."call_id" and "timestamp"; empty when none is.
std::string extract_message_id(const nlohmann::json& object);

// A message of `object`'s id holding the one block, or the one tool result.
RawReplayAgentMessage single_message(const nlohmann::json& object, std::string role, ReplayAgentBlock block,
                                     std::int64_t timestamp_ms);
RawReplayAgentMessage single_message(const nlohmann::json& object, std::string role, PendingToolResult result,
                                     std::int64_t timestamp_ms);

// The number after the first quoted "tick" key: from the first colon after it, non-digits are
// skipped and the run of ASCII digits that follows is read. Nothing without the quoted key, a
// colon or a digit, or when the number passes 2^64 - 1.
std::optional<std::uint64_t> extract_tick_from_text(std::string_view text);

// extract_tick_from_text of a member read as text; nothing without the text.
inline std::optional<std::uint64_t> tick_in_text(const std::string* text) {
  return text ? extract_tick_from_text(*text) : std::nullopt;
}

// The first tick in the elements of a content array, each read from its "content" text, else its
// "text"; nothing when `content` is no array.
std::optional<std::uint64_t> tick_in_elements(const nlohmann::json* content);

// The line's integer member as signed 64-bit milliseconds.
std::optional<std::int64_t> integer_ms(const nlohmann::json* value);

}  // namespace zorvane::replay
