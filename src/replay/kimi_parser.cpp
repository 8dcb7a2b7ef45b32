/*
 * Turns lines of the transcript dialect handled by KimiTranscriptParser into raw messages and tick
 * anchors for the timeline builder. Lines of type "context.append_message" carry a whole user or
 * assistant message. Lines of type "context.append_loop_event" carry an event, found through
 * loop_event and handled by its own type: a tool call becomes an assistant tool-use block, a tool
 * result becomes a pending result on a user message, and a text or think part becomes an assistant
 * block through content_part. Every other line yields nothing.
 */
#include "replay/content_blocks.hpp"
#include "replay/json_value.hpp"
#include "replay/text_limits.hpp"
#include "replay/transcript_parser.hpp"
#include "util/whitespace.hpp"

#include <string_view>

namespace zorvane::replay {

namespace {

// The loop event of a "context.append_loop_event" line.
const nlohmann::json* loop_event(const nlohmann::json& line) {
  // Returns null when the type is missing or differs, so callers need test only the one pointer.
  const std::string* type = text_member(line, "type");
  return type && *type == "context.append_loop_event" ? member(line, "event") : nullptr;
}

// Only "text" and "think" parts count, and the text is read from the member named after the part
// type: {"type":"think","think":" x "} becomes ThinkingBlock "x". Text that trims to nothing
// yields no message.
std::optional<RawReplayAgentMessage> content_part(const nlohmann::json& event, std::int64_t timestamp_ms) {
  const nlohmann::json* part = member(event, "part");
  if (!part) return std::nullopt;
  const std::string* type = text_member(*part, "type");
  // A missing type compares as the empty view, which matches neither accepted name.
  const std::string_view part_type = type ? std::string_view(*type) : std::string_view();
  const bool thinking = part_type == "think";
  if (!thinking && part_type != "text") return std::nullopt;
  const std::string* text = text_member(*part, thinking ? "think" : "text");
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string cut = truncate(trimmed, kTextLimit);
  // The ThinkingBlock is wrapped explicitly so that both arms of the conditional have the type
  // ReplayAgentBlock.
  ReplayAgentBlock block = thinking ? ReplayAgentBlock(ThinkingBlock{std::move(cut)}) : TextBlock{std::move(cut)};
  return single_message(event, "assistant", std::move(block), timestamp_ms);
}

}  // namespace

// A line without a usable "time" gets no timestamp, and the timeline builder then skips the whole
// line.
std::optional<std::int64_t> KimiTranscriptParser::parse_timestamp_ms(const nlohmann::json& line) const {
  return integer_ms(member(line, "time"));
}

std::optional<RawReplayAgentMessage> KimiTranscriptParser::parse_message(const nlohmann::json& line,
                                                                         std::int64_t timestamp_ms,
                                                                         std::uint64_t line_number) const {
  const std::string* type = text_member(line, "type");
  if (!type) return std::nullopt;
  if (*type == "context.append_message") {
    const nlohmann::json* message = member(line, "message");
    if (!message) return std::nullopt;
    const std::string* role = text_member(*message, "role");
    // Other roles, such as system messages, are dropped here.
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    // The line number travels with the extraction so that content taken from this line can refer
    // back to it.
    RawBlocks content = extract_raw_blocks(*message, line_number);
    if (content.empty()) return std::nullopt;
    return RawReplayAgentMessage{extract_message_id(line), *role, std::move(content), timestamp_ms};
  }
  const nlohmann::json* event = loop_event(line);
  if (!event) return std::nullopt;
  const std::string* event_text = text_member(*event, "type");
  const std::string_view event_type = event_text ? std::string_view(*event_text) : std::string_view();
  // A missing id becomes empty, and attach_results never matches a result to an empty id. A
  // missing name becomes "tool" and missing args become a JSON null.
  if (event_type == "tool.call") {
    const nlohmann::json* args = member(*event, "args");
    return single_message(*event, "assistant",
                          build_tool_use_block(text_member_or(*event, "toolCallId", ""),
                                               text_member_or(*event, "name", "tool"), args ? *args : nlohmann::json()),
                          timestamp_ms);
  }
  if (event_type == "tool.result") {
    const nlohmann::json* result = member(*event, "result");
    if (!result) return std::nullopt;
    PendingToolResult pending;
    pending.tool_use_id = text_member_or(*event, "toolCallId", "");
    const std::string* output = text_member(*result, "output");
    // A missing output gives empty content. The output is trimmed and then cut to kTextLimit
    // characters.
    pending.content = truncate(output ? util::trim_unicode(*output) : std::string_view(), kTextLimit);
    const nlohmann::json* is_error = member(*result, "isError");
    // Only a JSON boolean true marks an error. A string such as "true" counts as false.
    pending.is_error = is_error && is_error->is_boolean() && is_error->get<bool>();
    return single_message(*event, "user", std::move(pending), timestamp_ms);
  }
  if (event_type == "content.part") {
    return content_part(*event, timestamp_ms);
  }
  return std::nullopt;
}

// Only the output text of a tool.result event can carry a tick anchor.
std::optional<std::uint64_t> KimiTranscriptParser::extract_tick_anchor(const nlohmann::json& line) const {
  const nlohmann::json* event = loop_event(line);
  const std::string* type = event ? text_member(*event, "type") : nullptr;
  if (!type || *type != "tool.result") return std::nullopt;
  const nlohmann::json* result = member(*event, "result");
  const std::string* output = result ? text_member(*result, "output") : nullptr;
  return output ? extract_tick_from_text(*output) : std::nullopt;
}

}  // namespace zorvane::replay
