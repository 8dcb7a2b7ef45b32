#pragma once

#include "run_catalog/records.hpp"

#include <optional>
#include <string>

namespace zorvane::run_catalog {

// One run of a remote source, as the daemon builds it from the hosted service's summaries.
struct RemoteRun {
  std::string locator;
  std::string root_path;
  std::string run_id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> outcome;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  vocabulary::RunActivity activity = vocabulary::RunActivity::Unknown;
};

}  // namespace zorvane::run_catalog
