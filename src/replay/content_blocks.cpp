/*
 * Turns a message's "content" into timeline blocks. A string becomes one text block. In an array,
 * text-like elements become text or thinking blocks, tool_use and toolCall elements become
 * tool-use blocks with a one-line summary, and tool_result elements become pending results whose
 * text parts are joined by newlines and whose Base64 images are reduced to size, hash and
 * dimensions. Texts are trimmed, clipped to kTextLimit and dropped when blank.
 */
#include "replay/content_blocks.hpp"

#include "replay/json_value.hpp"
#include "replay/text_limits.hpp"
#include "util/base64.hpp"
#include "util/image_size.hpp"
#include "util/sha256.hpp"
#include "util/whitespace.hpp"

#include <string_view>

namespace zorvane::replay {

namespace {

// The media type given to an image whose source has no string "media_type".
constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// A text or thinking block, or nothing when the text is blank.
template <class Block>
void push_text(std::vector<ReplayAgentBlock>& blocks, const std::string* text) {
  if (!text) return;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return;
  blocks.emplace_back(Block{truncate(trimmed, kTextLimit)});
}

nlohmann::json copy_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  // An absent member becomes JSON null, so a tool use without input still gets a value to
  // summarize.
  return found ? *found : nlohmann::json();
}

// The image's metadata; nothing when its data is not canonical Base64.
std::optional<ReplayImage> image_of(const nlohmann::json& element, std::uint64_t line, std::uint64_t index) {
  // Dereferenced unchecked: callers pass only elements that is_image_element accepted, which
  // guarantees an object "source".
  const nlohmann::json& source = *member(element, "source");
  const std::string* data = text_member(source, "data");
  if (!data) return std::nullopt;
  const std::optional<std::string> bytes = util::base64_decode(*data);
  // An image whose data does not decode is dropped; the other parts of the result are kept.
  if (!bytes) return std::nullopt;
  ReplayImage image;
  image.media_type = text_member_or(source, "media_type", kDefaultMediaType);
  image.line = line;
  image.index = index;
  // Size and hash are of the decoded bytes, not of the Base64 text.
  image.byte_size = bytes->size();
  image.sha256 = util::sha256_hex(*bytes);
  // Width and height are set only when the bytes are a format read_image_size recognizes.
  if (const auto size = util::read_image_size(*bytes)) {
    image.width = size->width;
    image.height = size->height;
  }
  return image;
}

PendingToolResult tool_result(const nlohmann::json& element, std::uint64_t line) {
  PendingToolResult result;
  result.tool_use_id = text_member_or(element, "tool_use_id", "");
  const nlohmann::json* is_error = member(element, "is_error");
  // Only a JSON true marks an error; the string "true" does not.
  result.is_error = is_error && is_error->is_boolean() && is_error->get<bool>();
  const nlohmann::json* content = member(element, "content");
  std::string text;
  if (content && content->is_string()) {
    text = util::trim_unicode(content->get_ref<const std::string&>());
  } else if (content && content->is_array()) {
    std::string joined;
    bool first = true;
    std::uint64_t index = 0;
    // The index counts every element, so it is the image's position in the array: for [text,
    // image] the image gets index 1.
    for (const nlohmann::json& part : *content) {
      if (const std::string* part_text = text_member(part, "text")) {
        // Text parts are joined with newlines after trimming: " a " and "b" give "a\nb".
        if (!first) joined.push_back('\n');
        joined += util::trim_unicode(*part_text);
        first = false;
      }
      if (is_image_element(part)) {
        if (auto image = image_of(part, line, index)) {
          result.images.push_back(std::move(*image));
        }
      }
      ++index;
    }
    // Trimmed again so blank parts at either end leave no stray newlines.
    text = util::trim_unicode(joined);
  }
  // Content that is neither string nor array, or absent, leaves empty text.
  result.content = truncate(text, kTextLimit);
  return result;
}

}  // namespace

bool is_image_element(const nlohmann::json& element) {
  const std::string* type = text_member(element, "type");
  if (!type || *type != "image") return false;
  const nlohmann::json* source = member(element, "source");
  if (!source || !source->is_object()) return false;
  const std::string* source_type = text_member(*source, "type");
  return source_type && *source_type == "base64";
}

RawBlocks extract_raw_blocks(const nlohmann::json& message, std::uint64_t line) {
  RawBlocks out;
  std::vector<ReplayAgentBlock>& blocks = out.blocks;
  const nlohmann::json* content = member(message, "content");
  if (!content) return out;
  if (content->is_string()) {
    push_text<TextBlock>(blocks, &content->get_ref<const std::string&>());
    return out;
  }
  // Content that is absent, or neither string nor array, yields no blocks.
  if (!content->is_array()) return out;
  for (const nlohmann::json& element : *content) {
    const std::string* type = text_member(element, "type");
    if (!type) continue;
    if (*type == "text" || *type == "input_text" || *type == "output_text") {
      push_text<TextBlock>(blocks, text_member(element, "text"));
    } else if (*type == "thinking") {
      push_text<ThinkingBlock>(blocks, text_member(element, "thinking"));
    } else if (*type == "tool_use") {
      blocks.push_back(build_tool_use_block(text_member_or(element, "id", ""), text_member_or(element, "name", "tool"),
                                            copy_or_null(element, "input")));
    } else if (*type == "toolCall") {
      blocks.push_back(build_tool_use_block(text_member_or(element, "id", ""), text_member_or(element, "name", "tool"),
                                            copy_or_null(element, "arguments")));
    } else if (*type == "tool_result") {
      // Tool results go to out.results in order of appearance, not into the blocks.
      out.results.push_back(tool_result(element, line));
    }
  }
  return out;
}

ReplayAgentBlock build_tool_use_block(std::string id, std::string name, nlohmann::json input) {
  ToolUseBlock block;
  // The summary is taken before the input is moved into the block.
  block.summary = summarize_tool_input(input);
  block.id = std::move(id);
  block.name = std::move(name);
  block.input = std::move(input);
  return block;
}

std::string summarize_tool_input(const nlohmann::json& input) {
  // Keys are tried in this order, so "command" wins over "path" when both are strings; a
  // non-string value moves on to the next key.
  for (const std::string_view key : {"command", "file_path", "path", "pattern", "query", "url"}) {
    if (const std::string* text = text_member(input, key)) {
      return first_line_clipped(*text);
    }
  }
  // Objects are sorted by key, so the first member is the smallest key: {"b":"x","a":1} begins
  // with "a", which is not a string, and gives "".
  if (input.is_object() && !input.empty() && input.begin()->is_string()) {
    return first_line_clipped(input.begin()->get_ref<const std::string&>());
  }
  return "";
}

nlohmann::json parse_json_string_arg(const nlohmann::json* value) {
  // Absent or non-string arguments become JSON null.
  if (!value || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  if (auto parsed = try_parse_json_line(text)) {
    return std::move(*parsed);
  }
  return text;
}

}  // namespace zorvane::replay
