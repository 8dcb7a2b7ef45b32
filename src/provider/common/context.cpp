/*
 * Validates an agent's settings before a provider uses them: a structured session passes without
 * checks; otherwise the text fields are tested in a fixed order, and the first blank one throws
 * InvalidConfig naming it.
 */
#include "provider/common/context.hpp"

#include "util/whitespace.hpp"
#include "vocabulary/provider_error.hpp"

namespace zorvane::provider {

void AgentSettings::validate() const {
  if (structured) return;
  // The order here is the order of the errors: with model and initial_prompt both blank, the
  // message is "model is required".
  const std::pair<const char*, const std::string*> fields[] = {{"model", &model},
                                                               {"permission_mode", &permission_mode},
                                                               {"initial_prompt", &initial_prompt},
                                                               {"lifecycle_prompt", &lifecycle_prompt},
                                                               {"auto_continue_prompt", &auto_continue_prompt}};
  for (const auto& [name, value] : fields) {
    if (util::is_blank(*value)) throw vocabulary::ProviderError::invalid_config(std::string(name) + " is required");
  }
}

}  // namespace zorvane::provider
