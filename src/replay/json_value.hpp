#pragma once

// Looking into transcript lines, which are read as generic JSON values (objects keep their
// members sorted by key, byte-wise).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::replay {

// The member `key` of an object; nothing when `value` is no object or lacks the member.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The member read as text: only a JSON string counts.
const std::string* text_member(const nlohmann::json& value, std::string_view key);

// The member read as text, or `fallback`.
std::string text_member_or(const nlohmann::json& value, std::string_view key, std::string_view fallback);

// One line as one JSON value, with the project's reader (at most 128 levels deep). Throws
// json::DecodeError with the reader's description.
nlohmann::json parse_json_line(std::string_view line);

// The same, nothing when the line is not JSON.
std::optional<nlohmann::json> try_parse_json_line(std::string_view line);

}  // namespace zorvane::replay
