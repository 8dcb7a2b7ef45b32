/*
 * Reads one line of a Claude-style transcript: its RFC 3339 "timestamp" as milliseconds, the user
 * or assistant message under "message" turned into blocks by the shared content extractor, and a
 * tick anchor sought first in a tool result's stdout, then in the message's own text and content.
 */
#include "replay/content_blocks.hpp"
#include "replay/json_value.hpp"
#include "replay/transcript_parser.hpp"
#include "util/time.hpp"

namespace zorvane::replay {

std::optional<std::int64_t> ClaudeTranscriptParser::parse_timestamp_ms(const nlohmann::json& line) const {
  const std::string* text = text_member(line, "timestamp");
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> ms = util::parse_rfc3339(*text);
  if (!ms) return std::nullopt;
  // The parser yields unsigned milliseconds; the timeline keeps them signed.
  return static_cast<std::int64_t>(*ms);
}

std::optional<RawReplayAgentMessage> ClaudeTranscriptParser::parse_message(const nlohmann::json& line,
                                                                           std::int64_t timestamp_ms,
                                                                           std::uint64_t line_number) const {
  const nlohmann::json* message = member(line, "message");
  if (!message) return std::nullopt;
  const std::string* role = text_member(*message, "role");
  // A message without a non-empty "role" takes the line's "type" instead, so the line still needs
  // "user" or "assistant" in one of them.
  if (!role || role->empty()) role = text_member(line, "type");
  if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
  RawBlocks content = extract_raw_blocks(*message, line_number);
  // A message that gives nothing the extractor keeps is dropped.
  if (content.empty()) return std::nullopt;
  return RawReplayAgentMessage{extract_message_id(line), *role, std::move(content), timestamp_ms};
}

std::optional<std::uint64_t> ClaudeTranscriptParser::extract_tick_anchor(const nlohmann::json& line) const {
  if (const nlohmann::json* result = member(line, "toolUseResult")) {
    const std::string* stdout_text = text_member(*result, "stdout");
    // An empty stdout is skipped so the message is still searched.
    if (stdout_text && !stdout_text->empty()) {
      if (auto tick = extract_tick_from_text(*stdout_text)) return tick;
    }
  }
  const nlohmann::json* message = member(line, "message");
  if (!message) return std::nullopt;
  if (auto tick = tick_in_text(text_member(*message, "message"))) return tick;
  return tick_in_elements(member(*message, "content"));
}

}  // namespace zorvane::replay
