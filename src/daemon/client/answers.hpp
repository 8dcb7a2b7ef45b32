#pragma once

#include "daemon/protocol/envelope.hpp"
#include "util/error.hpp"

#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::daemon::client {

// The record of the one answer kind a request accepts. An "error" answer throws util::Error
// with its message alone (the code is dropped); any other kind throws `invalid_text`.
template <class T>
T expect_answer(protocol::ResponseBody body, std::string_view invalid_text) {
  if (T* answer = std::get_if<T>(&body)) {
    return std::move(*answer);
  }
  if (const protocol::ErrorResponse* error = std::get_if<protocol::ErrorResponse>(&body)) {
    throw util::Error(error->message);
  }
  throw util::Error(std::string(invalid_text));
}

// The failure texts of answers of an unexpected kind.
namespace invalid_answer {
inline constexpr std::string_view kHandshake = "daemon returned an invalid handshake response";
inline constexpr std::string_view kStatus = "daemon returned an invalid status response";
inline constexpr std::string_view kCatalog = "daemon returned an invalid catalog response";
inline constexpr std::string_view kRunCatalog = "daemon returned an invalid run catalog response";
inline constexpr std::string_view kRunRoot = "daemon returned an invalid run root response";
inline constexpr std::string_view kAttach = "daemon returned an invalid attach response";
inline constexpr std::string_view kAgent = "daemon returned an invalid agent response";
inline constexpr std::string_view kTerminal = "daemon returned an invalid terminal response";
inline constexpr std::string_view kStop = "daemon returned an invalid stop response";
inline constexpr std::string_view kRunRegistration = "daemon returned an invalid run registration response";
inline constexpr std::string_view kRunRemoval = "daemon returned an invalid run removal response";
}  // namespace invalid_answer

}  // namespace zorvane::daemon::client
