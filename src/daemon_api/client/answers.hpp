#pragma once

#include "daemon_api/protocol/envelope.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::daemon_api::client {

// The record of answer kind `Answer`. An "error" answer throws util::Error with its message alone
// (the code is dropped); any other kind throws `invalid`.
template <class Answer>
Answer expect_answer_kind(protocol::ResponseBody body, std::string_view invalid) {
  if (Answer* answer = std::get_if<Answer>(&body)) {
    return std::move(*answer);
  }
  if (const protocol::ErrorResponse* error = std::get_if<protocol::ErrorResponse>(&body)) {
    throw util::Error(error->message);
  }
  throw util::Error(std::string(invalid));
}

// The record of the one answer kind request R accepts (R::Answer), else R's invalid-answer text or
// `invalid` where a caller words it its own way. Every client's `request` ends here, so each kind
// fails alike everywhere.
template <protocol::RequestKind R>
typename R::Answer expect_answer(protocol::ResponseBody body, std::string_view invalid = R::kInvalidAnswer) {
  return expect_answer_kind<typename R::Answer>(std::move(body), invalid);
}

}  // namespace zorvane::daemon_api::client
