#pragma once

#include "daemon/protocol/envelope.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::daemon::client {

// The record of the one answer kind request R accepts (R::Answer). An "error" answer throws
// util::Error with its message alone (the code is dropped); any other kind throws R's
// invalid-answer text, or `invalid` where a caller words it its own way. Every client's `request`
// ends here, so each kind fails alike everywhere.
template <protocol::RequestKind R>
typename R::Answer expect_answer(protocol::ResponseBody body, std::string_view invalid = R::kInvalidAnswer) {
  using Answer = typename R::Answer;
  if (Answer* answer = std::get_if<Answer>(&body)) {
    return std::move(*answer);
  }
  if (const protocol::ErrorResponse* error = std::get_if<protocol::ErrorResponse>(&body)) {
    throw util::Error(error->message);
  }
  throw util::Error(std::string(invalid));
}

}  // namespace zorvane::daemon::client
