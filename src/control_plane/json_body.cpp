/*
 * Turns request bodies into typed values or HTTP rejections. The content type is checked first
 * (415). Then json::decode runs, and a DecodeError becomes 400 for syntax or 422 for shape,
 * prefixed with the JSON path at the error's offset.
 */
#include "control_plane/json_body.hpp"

#include "json/path.hpp"

#include <algorithm>
#include <cctype>

namespace zorvane::control_plane {

namespace {

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    // A character outside letters, digits and this set fails the name, so "application /json" is
    // refused for its inner space.
    return std::isalnum(c) || std::string_view("!#$&-^_.+").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view essence = *content_type;
  // Parameters after the first ';' are dropped: "Application/JSON; charset=utf-8" leaves
  // "Application/JSON", which then lowercases to a match.
  essence = trim(essence.substr(0, essence.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = lower(essence.substr(0, slash));
  const std::string subtype = lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype) || type != "application") return false;
  if (subtype == "json") return true;
  const std::size_t plus = subtype.rfind('+');
  // The last '+' decides: "vnd.a+b+json" is accepted and "json+xml" is not.
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

BodyRejection unsupported_content_type() {
  return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection reject_body(const json::DecodeError& error, std::string_view body) {
  std::string detail = error.what();
  // npos means the error carries no position, such as one raised while building a variant from
  // parsed members; then no path is added.
  if (error.offset() != json::DecodeError::npos) {
    // A syntax error's position may include the refused character; when that closes a
    // container, the fault still lies inside it.
    std::size_t at = error.offset();
    // For example, with offset 5 and body[4] == ']', the path is looked up at 4.
    if (error.syntax() && at > 0 && at <= body.size() && (body[at - 1] == '}' || body[at - 1] == ']')) --at;
    const std::string path = json::path_at(body, at);
    if (!path.empty()) detail = path + ": " + detail;
  }
  if (error.syntax()) return BodyRejection{400, "Failed to parse the request body as JSON: " + detail};
  return BodyRejection{422, "Failed to deserialize the JSON body into the target type: " + detail};
}

std::variant<ControlAction, BodyRejection> read_action_body(std::optional<std::string_view> content_type,
                                                            std::string_view body) {
  return read_json_body<ControlAction>(content_type, body);
}

}  // namespace zorvane::control_plane
