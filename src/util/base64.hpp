#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space. Nothing when the text is invalid.
std::optional<std::string> base64_decode(std::string_view text);

// The strict decode with the reason of a failure: the decoded bytes, or in `error` one of
// "Invalid symbol S, offset N.", "Invalid input length: N", "Invalid last symbol S, offset N."
// and "Invalid padding" (S a byte value, N a 0-based offset into the text).
struct Base64Decoded {
  std::string bytes;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};
Base64Decoded base64_decode_explained(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding is not accepted. Nothing when the text is invalid.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zorvane::util
