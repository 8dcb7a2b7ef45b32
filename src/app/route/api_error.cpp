/*
 * Serializes the message as a single-field ErrorBody, compactly, into a JSON response with the
 * given status.
 */
#include "app/route/api_error.hpp"

#include "json/codec.hpp"
#include "json/record.hpp"

#include <string>

namespace zorvane::app::route {

namespace {

struct ErrorBody {
  std::string error;
  ZORVANE_RECORD(ErrorBody, ZORVANE_FIELD(error))
};

}  // namespace

http::Response api_error(http::Status status, std::string_view message) {
  return http::json_response(status, json::to_compact(ErrorBody{std::string(message)}));
}

}  // namespace zorvane::app::route
