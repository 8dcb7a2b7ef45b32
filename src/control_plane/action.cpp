/*
 * Thin wrappers that pass ControlAction to the shared JSON codec: compact encoding, decoding from
 * text, and decoding from an already parsed value.
 */
#include "control_plane/action.hpp"

namespace zorvane::control_plane {

std::string encode_action(const ControlAction& action) { return json::to_compact(action); }

ControlAction decode_action(std::string_view text) { return json::decode<ControlAction>(text); }

ControlAction decode_action_value(const nlohmann::json& value) { return json::decode_value<ControlAction>(value); }

}  // namespace zorvane::control_plane
