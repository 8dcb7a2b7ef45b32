#include "run_catalog/records.hpp"

namespace zorvane::run_catalog {

RunActivity activity_from_database(std::string_view text) {
  if (text == "running") {
    return RunActivity::Running;
  }
  if (text == "inactive") {
    return RunActivity::Inactive;
  }
  return RunActivity::Unknown;
}

std::string_view activity_word(RunActivity activity) { return json::enum_name(activity); }

}  // namespace zorvane::run_catalog
