/*
 * Maps the three install policy words to InstallPolicy values; any other text returns the
 * user-facing message in the variant's string alternative instead of throwing.
 */
#include "provider/install_policy.hpp"

namespace zorvane::provider {

using vocabulary::InstallPolicy;

std::variant<InstallPolicy, std::string> install_policy_from_str(std::string_view text) {
  if (text == "prompt") return InstallPolicy::Prompt;
  if (text == "if-missing") return InstallPolicy::IfMissing;
  if (text == "never") return InstallPolicy::Never;
  return "invalid agent install policy '" + std::string(text) + "'; expected 'prompt', 'if-missing', or 'never'";
}

}  // namespace zorvane::provider
