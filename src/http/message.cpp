/*
 * Builds the server's answers and reads request headers. Each answer is an HTTP/1.1 response with
 * a Content-Type and a string body, and the text and JSON helpers pass through respond.
 */
#include "http/message.hpp"

#include <utility>

namespace zorvane::http {

Response respond(Status status, std::string_view content_type, std::string body) {
  // 11 means HTTP/1.1. The server's send() sets the request's own version again before it writes.
  Response response(status, 11);
  response.set(beast_http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

Response text_response(Status status, std::string body) { return respond(status, kTextPlain, std::move(body)); }

Response json_response(Status status, std::string json) { return respond(status, kApplicationJson, std::move(json)); }

std::string_view header_value(const Request& request, beast_http::field name) {
  // Beast gives an empty value for a missing field, so an absent header reads as an empty view.
  auto value = request[name];
  return std::string_view(value.data(), value.size());
}

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    // A tab is allowed. Other control characters and every byte above 0x7e are refused, whether
    // char is signed (high bytes are negative, so below 0x20) or unsigned (above 0x7e).
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace zorvane::http
