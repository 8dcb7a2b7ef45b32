#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space. Nothing when the text is invalid.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding is not accepted. Nothing when the text is invalid.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zorvane::util
