#pragma once

// Mirroring the other machines of a signed-in user into the SQLite run catalog: every connection
// the hosted service lists becomes a remote source "connection:{id}" holding the runs it reported
// under the roots the user added for it. A change that moved the catalog's revision is published
// on the revision channel.
//
// The hosted-service request itself is supplied by the caller as a ConnectionLister; the daemon
// has no hosted-service client yet, so the default lister only knows whether anyone is signed in.

#include "async/asio.hpp"
#include "control_plane/service.hpp"
#include "daemon/run_service/revision.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "run_catalog/catalog.hpp"
#include "run_catalog/run_row.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvane::daemon::run_service {

// One look at the hosted service: nothing when nobody is signed in, else the listed connections.
// Throws util::Error with the cycle's failure text.
using ConnectionLister = std::function<async::Task<std::optional<std::vector<control_plane::Connection>>>()>;

// "connection:{connection_id}"
std::string remote_source_id(const control_plane::Connection& connection);

// The reported runs of a connection that lie under one of `roots`, in the order reported. Runs
// without a run key (trimmed run_id, else trimmed id) are skipped; a disconnected connection's
// runs get activity unknown.
std::vector<run_catalog::RunRow> remote_runs(const control_plane::Connection& connection,
                                             const std::set<std::string>& roots);

// Drops the sources of connections no longer listed, then replaces each listed source with its
// runs, in list order; the first catalog error stops it (earlier sources stay imported).
// Throws run_catalog::CatalogError.
void import_connections(run_catalog::RunCatalog& catalog, const std::vector<control_plane::Connection>& connections);

// Applies `change` and publishes when the catalog's revision moved. Throws util::Error with the
// catalog's text (of the change or of either revision read).
void mutate_and_publish(run_catalog::RunCatalog& catalog, RevisionChannel& revision,
                        const std::function<void(run_catalog::RunCatalog&)>& change);

struct RemoteCatalogTiming {
  std::chrono::milliseconds after_success{5000};
  std::chrono::milliseconds after_failure{15000};
};

// One cycle: signed out clears every remote source, a listing is imported. Catalog work runs on
// `blocking`. True when someone is signed in. Throws util::Error with the cycle's failure text.
async::Task<bool> synchronize(std::shared_ptr<run_catalog::RunCatalog> catalog, RevisionChannel revision,
                              async::asio::any_io_executor blocking, ConnectionLister lister);

// Cycles for ever: after a failure it writes "zorvane host: remote catalog sync failed: {}" to
// standard error and marks the remote sources disconnected. While nobody is signed in there is
// nothing to sync: given the sign-in session's file, the loop then waits for that file to change
// (watching its folder) rather than cycling, and cycles as before when the folder cannot be watched.
async::Task<void> run_remote_catalog(std::shared_ptr<run_catalog::RunCatalog> catalog, RevisionChannel revision,
                                     async::asio::any_io_executor blocking, ConnectionLister lister,
                                     RemoteCatalogTiming timing = {},
                                     std::optional<std::filesystem::path> session_file = std::nullopt);

// The lister used until the daemon has a hosted-service client: signed out when auth.json does
// not exist; with a session present, a failure saying the hosted service cannot be reached from
// this daemon (so remote sources are shown disconnected rather than stale).
ConnectionLister offline_lister(daemon_api::paths::DaemonPaths paths);

}  // namespace zorvane::daemon::run_service
