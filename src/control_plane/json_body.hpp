#pragma once

// Reading a JSON request body before a route's own code runs. A body that cannot be read is
// answered with a status and a plain-text body:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <error>"              (malformed JSON)
//   422 "Failed to deserialize the JSON body into the target type: <error>" (wrong shape)
// where <error> is "<path>: <reader's message>" when the refused value lies below the top of
// the document ("action: unknown variant ... at line 1 column 15"), the message alone otherwise.

#include "control_plane/action.hpp"
#include "json/codec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::control_plane {

struct BodyRejection {
  int status = 0;
  std::string text;
  bool operator==(const BodyRejection&) const = default;
};

// application/json, or an application type whose subtype ends in "+json"; parameters such as
// "; charset=utf-8" are allowed, names compare without regard to case.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The rejection for a failed read of `body`.
BodyRejection reject_body(const json::DecodeError& error, std::string_view body);
BodyRejection unsupported_content_type();

template <class T>
std::variant<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!is_json_content_type(content_type)) return unsupported_content_type();
  try {
    return json::decode<T>(body);
  } catch (const json::DecodeError& e) {
    return reject_body(e, body);
  }
}

// The body of POST /api/connections/{id}/commands.
std::variant<ControlAction, BodyRejection> read_action_body(std::optional<std::string_view> content_type,
                                                            std::string_view body);

}  // namespace zorvane::control_plane
