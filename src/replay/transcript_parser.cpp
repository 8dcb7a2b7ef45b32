/*
 * Shared helpers behind the three dialect parsers: one static instance per dialect, the message-id
 * lookup, builders for one-entry messages, and tick and millisecond extraction from loosely shaped
 * JSON. The lookups answer with an empty string or nothing when a member is absent or has the
 * wrong type. Callers therefore never need to check the line's shape first.
 */
#include "replay/transcript_parser.hpp"

#include "replay/json_value.hpp"

#include <limits>

namespace zorvane::replay {

const ClaudeTranscriptParser& claude_parser() {
  // A function-local static is built once, on the first call, and C++11 makes that thread-safe.
  // Every later caller shares the same stateless parser.
  static const ClaudeTranscriptParser parser;
  return parser;
}

const CodexTranscriptParser& codex_parser() {
  static const CodexTranscriptParser parser;
  return parser;
}

const KimiTranscriptParser& kimi_parser() {
  static const KimiTranscriptParser parser;
  return parser;
}

std::string extract_message_id(const nlohmann::json& object) {
  // Top-level keys win over payload keys, and "timestamp" is the last resort. So two lines with no
  // id and the same timestamp get the same id.
  for (const std::string_view key : {"id", "uuid"}) {
    if (const std::string* id = text_member(object, key)) return *id;
  }
  if (const nlohmann::json* payload = member(object, "payload")) {
    for (const std::string_view key : {"id", "call_id"}) {
      if (const std::string* id = text_member(*payload, key)) return *id;
    }
  }
  if (const std::string* id = text_member(object, "timestamp")) return *id;
  return "";
}

RawReplayAgentMessage single_message(const nlohmann::json& object, std::string role, ReplayAgentBlock block,
                                     std::int64_t timestamp_ms) {
  // The id comes from the whole line, not from the block. Content starts empty and gets exactly
  // one block.
  RawReplayAgentMessage message{extract_message_id(object), std::move(role), {}, timestamp_ms};
  message.content.blocks.push_back(std::move(block));
  return message;
}

RawReplayAgentMessage single_message(const nlohmann::json& object, std::string role, PendingToolResult result,
                                     std::int64_t timestamp_ms) {
  RawReplayAgentMessage message{extract_message_id(object), std::move(role), {}, timestamp_ms};
  message.content.results.push_back(std::move(result));
  return message;
}

std::optional<std::uint64_t> extract_tick_from_text(std::string_view text) {
  const std::size_t key = text.find("\"tick\"");
  if (key == std::string_view::npos) return std::nullopt;
  // key + 6 skips the six characters of the quoted key, so the colon is looked for only after it.
  const std::size_t colon = text.find(':', key + 6);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t at = colon + 1;
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  if (at == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Keeps value * 10 + digit within kMax. With value 1844674407370955161, digit 5 passes and
    // gives 2^64 - 1, while digit 6 fails, because (kMax - 6) / 10 is 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> tick_in_elements(const nlohmann::json* content) {
  if (!content || !content->is_array()) return std::nullopt;
  for (const nlohmann::json& element : *content) {
    const std::string* text = text_member(element, "content");
    // An element without a "content" string falls back to "text". An element with neither gives a
    // null pointer, and tick_in_text answers nothing for it.
    if (!text) text = text_member(element, "text");
    if (auto tick = tick_in_text(text)) return tick;
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_ms(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Unsigned values above INT64_MAX cannot be stored and give nothing instead of wrapping
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Only JSON integers count. Floats, strings and other types give nothing.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace zorvane::replay
