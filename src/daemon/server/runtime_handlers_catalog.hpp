#pragma once

// Saving the runtime catalogue from the request handlers and the terminal stream.

#include "daemon/catalog/runtime_catalog.hpp"
#include "daemon/server/state.hpp"

namespace zorvane::daemon::server {

// Writes catalog.json from the catalogue, which the caller holds under the write lock. A failure
// is reported on standard error ("zorvane daemon: failed to save runtime catalog: {}") and thrown
// again as util::IoError with the write error's text.
void save_runtime_catalog(const DaemonState& state, const catalog::RuntimeCatalog& catalog);

}  // namespace zorvane::daemon::server
