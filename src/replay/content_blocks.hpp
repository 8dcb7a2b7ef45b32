#pragma once

// A message's "content" (a string, or an array of typed elements in the chat-model style) as
// timeline blocks. Shared by the three transcript dialects; nothing here fails: what does not
// fit is skipped.

#include "replay/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::replay {

// The blocks of `message`'s "content". `line` (from 1) is copied into the images found.
RawBlocks extract_raw_blocks(const nlohmann::json& message, std::uint64_t line);

// A tool use with its input summarized and no result.
ReplayAgentBlock build_tool_use_block(std::string id, std::string name, nlohmann::json input);

// One line saying what a tool was asked to do: the first line of its "command", "file_path",
// "path", "pattern", "query" or "url" (the first that is a string), else of the input's first
// member when that is a string; empty otherwise.
std::string summarize_tool_input(const nlohmann::json& input);

// Tool arguments that arrive as JSON inside a string: the parsed value; a string that is not
// JSON stays a string; anything else (or nothing) is null.
nlohmann::json parse_json_string_arg(const nlohmann::json* value);

// The image element that a tool result holds at one position of its content array, when the
// element is {"type":"image","source":{"type":"base64",...}}.
bool is_image_element(const nlohmann::json& element);

}  // namespace zorvane::replay
