#pragma once

// Reading Claude's lines leniently: a missing member, or one of another JSON type, is absent.

#include "agent_runtime/claude/events.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::agent_runtime::claude {

// The member `key` of an object; nullptr when `value` is no object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The member when it is a text.
inline std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member itself, or null when absent.
inline Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found == nullptr ? Json(nullptr) : *found;
}

// The text, or null when absent.
inline Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace zorvane::agent_runtime::claude
