#pragma once

// The one shape of every JSON failure answer of the app: {"error": message}, compact, with
// Content-Type application/json. The message goes in unchanged (no prefix, no trimming).

#include "http/message.hpp"

#include <string_view>

namespace zorvane::app::route {

http::Response api_error(http::Status status, std::string_view message);

}  // namespace zorvane::app::route
