/*
 * Two small HTTP helpers: a status number with its standard reason phrase, and the Authorization
 * header pair for a bearer token.
 */
#include "cloud_auth/http.hpp"

namespace zorvane::cloud_auth {

std::string status_text(unsigned status) {
  const std::string_view reason = net::reason_phrase(status);
  std::string text = std::to_string(status);
  // A status without a known reason phrase yields just its digits, e.g. "599".
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

}  // namespace zorvane::cloud_auth
