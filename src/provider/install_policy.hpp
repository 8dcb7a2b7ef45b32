#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::provider {

// What to do when a provider's command-line program is missing.
enum class InstallPolicy : std::uint8_t { Never, Prompt, IfMissing };

// The policy's written form: "never", "prompt" or "if-missing".
std::string_view to_string(InstallPolicy policy);

// Accepts exactly "prompt", "if-missing" and "never" (case-sensitive, no trimming); otherwise
// returns the message for the user.
std::variant<InstallPolicy, std::string> install_policy_from_str(std::string_view text);

}  // namespace zorvane::provider
