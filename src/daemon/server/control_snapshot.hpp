#pragma once

// The daemon's report of itself to the hosted control service: its runtimes, its active runs
// (with what their run.json says) and the runs of this machine's catalogue. Never fails: what
// cannot be read is left out or left empty.

#include "async/asio.hpp"
#include "control_plane/messages.hpp"
#include "control_plane/summaries.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/run.hpp"
#include "run_catalog/records.hpp"

#include <string>
#include <vector>

namespace zorvane::daemon::server {

async::Task<control_plane::DaemonSnapshot> control_snapshot(SharedState state, std::string connection_id);

// One summary per descriptor, in order; reads each run.json (blocking). Never fails.
std::vector<control_plane::ActiveRunSummary> active_run_summaries(
    const std::vector<daemon_api::protocol::RunDescriptor>& runs);

// The catalogue's runs of source `local_source_id`, in the snapshot's order, as reported.
std::vector<control_plane::CatalogRunSummary> local_run_summaries(const run_catalog::CatalogSnapshot& snapshot,
                                                                  const std::string& local_source_id);

control_plane::RuntimeSummary runtime_summary(const daemon_api::protocol::RuntimeDescriptor& descriptor);

}  // namespace zorvane::daemon::server
