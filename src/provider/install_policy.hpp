#pragma once

#include "vocabulary/install_policy.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace zorvane::provider {

// Accepts exactly "prompt", "if-missing" and "never" (case-sensitive, no trimming); otherwise
// returns the message for the user.
std::variant<vocabulary::InstallPolicy, std::string> install_policy_from_str(std::string_view text);

}  // namespace zorvane::provider
