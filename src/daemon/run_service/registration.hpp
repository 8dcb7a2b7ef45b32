#pragma once

// The checks a run registration must pass before it enters the registry, up to the parent's own
// registration (which needs the registry's lock and is checked by the run service).

#include "daemon_api/protocol/run.hpp"
#include "daemon_api/protocol/run_requests.hpp"

#include <optional>
#include <string>

namespace zorvane::daemon::run_service {

// Checks the request in order and builds the descriptor from the canonical run file. Throws
// util::Error: "run id must not be empty", "run file must be an absolute path ending in
// run.json", "failed to resolve run manifest: {}", the run file reader's text, "run file identity
// does not match the registration", "failed to resolve parent run manifest: {}", "parent run file
// must end in run.json", "a run cannot be its own parent". Reads the run file.
daemon_api::protocol::RunDescriptor check_registration(const daemon_api::protocol::RegisterRunRequest& request);

}  // namespace zorvane::daemon::run_service
