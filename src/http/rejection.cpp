/*
 * Builds the server's plain-text answer for a refused request.
 */
#include "http/rejection.hpp"

#include <utility>

namespace zorvane::http {

Response rejection_response(Status status, std::string message) { return text_response(status, std::move(message)); }

}  // namespace zorvane::http
