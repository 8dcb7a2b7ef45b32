/*
 * Reads transcript JSON without throwing: member lookups that give null for non-objects and
 * missing keys, a string-only text read with a fallback, and line parsing through the project's
 * codec, with a variant that turns a decode error into nothing.
 */
#include "replay/json_value.hpp"

#include "json/codec.hpp"

namespace zorvane::replay {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string text_member_or(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(value, key);
  return text ? *text : std::string(fallback);
}

nlohmann::json parse_json_line(std::string_view line) { return json::decode<nlohmann::json>(line); }

std::optional<nlohmann::json> try_parse_json_line(std::string_view line) {
  try {
    return parse_json_line(line);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace zorvane::replay
