/*
 * Marks local runs running or inactive by whether their run file is registered. Paths are compared
 * in canonical form.
 */
#include "daemon/run_service/projection.hpp"

namespace zorvane::daemon::run_service {

std::filesystem::path run_file_key(const std::filesystem::path& run_file) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(run_file, error);
  // Any resolution failure, such as a missing file, falls back to the path as given instead of
  // throwing.
  return error ? run_file : canonical;
}

void project_local_activity(run_catalog::CatalogSnapshot& snapshot, const std::string& local_source_id,
                            const std::set<std::filesystem::path>& active_keys) {
  for (run_catalog::RunSummary& run : snapshot.runs) {
    if (run.source_id != local_source_id) continue;
    const bool active = run.run_file && active_keys.contains(run_file_key(*run.run_file));
    run.activity = active ? vocabulary::RunActivity::Running : vocabulary::RunActivity::Inactive;
  }
}

}  // namespace zorvane::daemon::run_service
