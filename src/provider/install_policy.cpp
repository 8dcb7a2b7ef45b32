#include "provider/install_policy.hpp"

namespace zorvane::provider {

std::string_view to_string(InstallPolicy policy) {
  switch (policy) {
    case InstallPolicy::Never: return "never";
    case InstallPolicy::Prompt: return "prompt";
    case InstallPolicy::IfMissing: return "if-missing";
  }
  return "prompt";
}

std::variant<InstallPolicy, std::string> install_policy_from_str(std::string_view text) {
  if (text == "prompt") return InstallPolicy::Prompt;
  if (text == "if-missing") return InstallPolicy::IfMissing;
  if (text == "never") return InstallPolicy::Never;
  return "invalid agent install policy '" + std::string(text) + "'; expected 'prompt', 'if-missing', or 'never'";
}

}  // namespace zorvane::provider
