#pragma once

// Local activity: a run of this machine counts as running exactly while its run file is
// registered as an active run.

#include "run_catalog/records.hpp"

#include <filesystem>
#include <set>
#include <string>

namespace zorvane::daemon::run_service {

// The canonical path of a run file, or the path as written when it cannot be made canonical.
std::filesystem::path run_file_key(const std::filesystem::path& run_file);

// Sets the activity of every run of the local source: running when it has a run file whose key is
// among `active_keys`, inactive otherwise. Runs of other sources keep theirs.
void project_local_activity(run_catalog::CatalogSnapshot& snapshot, const std::string& local_source_id,
                            const std::set<std::filesystem::path>& active_keys);

}  // namespace zorvane::daemon::run_service
