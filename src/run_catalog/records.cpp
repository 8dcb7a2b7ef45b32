/*
 * Maps a run's activity between its database text and RunActivity.
 */
#include "run_catalog/records.hpp"

namespace zorvane::run_catalog {

// The match is exact and case-sensitive, so "Running" reads as Unknown.
vocabulary::RunActivity activity_from_database(std::string_view text) {
  if (text == "running") {
    return vocabulary::RunActivity::Running;
  }
  if (text == "inactive") {
    return vocabulary::RunActivity::Inactive;
  }
  return vocabulary::RunActivity::Unknown;
}

std::string_view activity_word(vocabulary::RunActivity activity) { return json::enum_name(activity); }

}  // namespace zorvane::run_catalog
