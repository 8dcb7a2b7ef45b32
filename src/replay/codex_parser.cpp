/*
 * Reads one line of a Codex-style transcript, where the line's "type" and its payload's "type"
 * together say what a record is. The timestamp is integer milliseconds at message.timestamp. Agent
 * messages, user or assistant response messages, tool calls and tool outputs each become a
 * one-message result, and every other record gives nothing. Tick anchors come from the payload's
 * output, then its message text, then its content.
 */
#include "replay/content_blocks.hpp"
#include "replay/json_value.hpp"
#include "replay/text_limits.hpp"
#include "replay/transcript_parser.hpp"
#include "util/whitespace.hpp"

#include <string_view>

namespace zorvane::replay {

std::optional<std::int64_t> CodexTranscriptParser::parse_timestamp_ms(const nlohmann::json& line) const {
  const nlohmann::json* message = member(line, "message");
  return message ? integer_ms(member(*message, "timestamp")) : std::nullopt;
}

std::optional<RawReplayAgentMessage> CodexTranscriptParser::parse_message(const nlohmann::json& line,
                                                                          std::int64_t timestamp_ms,
                                                                          std::uint64_t line_number) const {
  const std::string* type = text_member(line, "type");
  const nlohmann::json* payload = member(line, "payload");
  if (!type || !payload) return std::nullopt;
  const std::string* type_text = text_member(*payload, "type");
  // A payload without a string "type" compares as empty, which matches no case below, so the line
  // yields nothing.
  const std::string_view payload_type = type_text ? std::string_view(*type_text) : std::string_view();
  // An event_msg counts only as an agent message: its text is trimmed, clipped to kTextLimit and
  // attributed to the assistant, and a blank one is dropped.
  if (*type == "event_msg") {
    if (payload_type != "agent_message") return std::nullopt;
    const std::string* text = text_member(*payload, "message");
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return single_message(line, "assistant", ReplayAgentBlock(TextBlock{truncate(trimmed, kTextLimit)}), timestamp_ms);
  }
  if (*type != "response_item") return std::nullopt;
  if (payload_type == "message") {
    const std::string* role = text_member(*payload, "role");
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    RawBlocks content = extract_raw_blocks(*payload, line_number);
    if (content.empty()) return std::nullopt;
    return RawReplayAgentMessage{extract_message_id(line), *role, std::move(content), timestamp_ms};
  }
  if (payload_type == "function_call" || payload_type == "custom_tool_call") {
    nlohmann::json input;
    if (payload_type == "function_call") {
      // Function-call arguments arrive as JSON inside a string: "{\"path\":\"a\"}" becomes an
      // object, "42" the number 42, and text that is not JSON stays a string. A custom call's
      // input is copied as it is and stays null when absent.
      input = parse_json_string_arg(member(*payload, "arguments"));
    } else if (const nlohmann::json* given = member(*payload, "input")) {
      input = *given;
    }
    return single_message(line, "assistant",
                          build_tool_use_block(text_member_or(*payload, "call_id", ""),
                                               text_member_or(*payload, "name", "tool"), std::move(input)),
                          timestamp_ms);
  }
  if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
    PendingToolResult result;
    result.tool_use_id = text_member_or(*payload, "call_id", "");
    const std::string* output = text_member(*payload, "output");
    // A missing or non-string output gives empty content; is_error keeps its default.
    result.content = truncate(output ? util::trim_unicode(*output) : std::string_view(), kTextLimit);
    return single_message(line, "assistant", std::move(result), timestamp_ms);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> CodexTranscriptParser::extract_tick_anchor(const nlohmann::json& line) const {
  const nlohmann::json* payload = member(line, "payload");
  if (!payload) return std::nullopt;
  const std::string* output = text_member(*payload, "output");
  // An empty output is skipped so the message and content are still searched.
  if (output && !output->empty()) {
    if (auto tick = extract_tick_from_text(*output)) return tick;
  }
  if (auto tick = tick_in_text(text_member(*payload, "message"))) return tick;
  return tick_in_elements(member(*payload, "content"));
}

}  // namespace zorvane::replay
