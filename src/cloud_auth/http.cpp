#include "cloud_auth/http.hpp"

#include <boost/beast/http/status.hpp>

namespace zorvane::cloud_auth {

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  std::string text = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    text += ' ';
    text += reason;
  }
  return text;
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

}  // namespace zorvane::cloud_auth
