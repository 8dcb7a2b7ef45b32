#pragma once

#include <string>
#include <string_view>

namespace zorvane::utf8 {

// Full Unicode lower-case mapping (one letter may become several), the same in every locale.
// Ill-formed input is read with U+FFFD in place of each bad sequence.
std::string full_lower(std::string_view text);

}  // namespace zorvane::utf8
