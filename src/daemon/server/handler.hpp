#pragma once

// How a request handler ends. The connection task writes the answer (or not) accordingly.

#include "daemon_api/protocol/envelope.hpp"

#include <string>
#include <variant>

namespace zorvane::daemon::server {

// An error answer with its snake_case code; the connection then reads the next request.
struct ErrorAnswer {
  std::string code;
  std::string message;
};

// The error answer is written, then the connection ends (the write's result is the
// connection's result).
struct ErrorThenClose {
  std::string code;
  std::string message;
};

// The connection ends at once, without an answer, with this failure text.
struct EndConnection {
  std::string failure;
};

using HandlerResult = std::variant<daemon_api::protocol::ResponseBody, ErrorAnswer, ErrorThenClose, EndConnection>;

}  // namespace zorvane::daemon::server
