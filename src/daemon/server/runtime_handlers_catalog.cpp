/*
 * Writes the catalogue to its file with an atomic JSON write, reports a util::Error on standard
 * error and rethrows it unchanged.
 */
#include "daemon/server/runtime_handlers_catalog.hpp"

#include "daemon/persistence/state_file.hpp"
#include "daemon/server/diagnostics.hpp"
#include "util/error.hpp"

#include <string>

namespace zorvane::daemon::server {

void save_runtime_catalog(const DaemonState& state, const catalog::RuntimeCatalog& catalog) {
  try {
    persistence::write_json_atomic(state.paths.catalog(), catalog);
  } catch (const util::Error& error) {
    report_failure(std::string("failed to save runtime catalog: ") + error.what());
    throw;
  }
}

}  // namespace zorvane::daemon::server
