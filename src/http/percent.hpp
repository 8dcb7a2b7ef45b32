#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::http {

// "%XX" sequences become their byte; a "%" not followed by two hexadecimal digits is kept as it
// is. With `plus_is_space` (query strings) "+" becomes a blank. Gives nothing when the decoded
// bytes are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace zorvane::http
