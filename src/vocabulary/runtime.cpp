/*
 * Gives capitalised display names for runtime states and terminal activities; kNames follows the
 * enumerator order of RuntimeState and is indexed by its underlying value.
 */
#include "vocabulary/runtime.hpp"

#include <array>

namespace zorvane::vocabulary {

std::string_view display_text(RuntimeState state) {
  static constexpr std::array<std::string_view, 5> kNames{"Starting", "Running", "Stopping", "Exited", "Failed"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view display_text(TerminalActivity activity) {
  return activity == TerminalActivity::Idle ? "Idle" : "Working";
}

}  // namespace zorvane::vocabulary
