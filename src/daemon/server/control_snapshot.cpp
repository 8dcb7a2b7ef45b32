/*
 * Builds the daemon's report for the control service in three steps. Runtime descriptors are
 * mapped one to one. Active run descriptors are summarised on the blocking pool, because each
 * summary reads its run file. The catalogue's projected snapshot is filtered to this machine's
 * source. If the catalogue step throws, only the runs and revision are left unset, and the
 * observation time is taken after all reads.
 */
#include "daemon/server/control_snapshot.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon/server/control_actions.hpp"
#include "run/store.hpp"
#include "util/time.hpp"
#include "util/whitespace.hpp"

#include <exception>

namespace zorvane::daemon::server {

namespace {

// Blank text, as util::is_blank judges it, becomes absent, so summaries carry no empty strings.
// For example, "   " gives nullopt, while " a" is kept exactly as given, untrimmed.
std::optional<std::string> unless_blank(const std::string& text) {
  if (util::is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace

control_plane::RuntimeSummary runtime_summary(const daemon_api::protocol::RuntimeDescriptor& descriptor) {
  control_plane::RuntimeSummary summary;
  summary.id = descriptor.runtime_id;
  summary.title = descriptor.title;
  summary.kind = descriptor.kind;
  summary.state = descriptor.state;
  summary.cwd = descriptor.cwd;
  if (descriptor.agent)
    summary.agent = control_plane::AgentSummary{descriptor.agent->provider, descriptor.agent->session_id};
  return summary;
}

std::vector<control_plane::ActiveRunSummary> active_run_summaries(
    const std::vector<daemon_api::protocol::RunDescriptor>& runs) {
  std::vector<control_plane::ActiveRunSummary> summaries;
  summaries.reserve(runs.size());
  for (const daemon_api::protocol::RunDescriptor& descriptor : runs) {
    control_plane::ActiveRunSummary summary;
    summary.active_run_id = descriptor.active_run_id;
    summary.run_id = descriptor.id;
    summary.parent_active_run_id = descriptor.parent_active_run_id;
    // Stays empty when run::load throws, and then the summary keeps only the descriptor's three
    // ids.
    std::optional<run::ZorvaneRun> record;
    try {
      record = run::load(descriptor.run_file);
    } catch (const std::exception&) {
      // An unreadable run file reports the registration alone.
    }
    // The record's fields are used only when it loaded, has the expected schema and has a
    // non-blank id. A run file of another schema therefore yields a summary with no name and no
    // agents.
    if (record && record->schema == run::kRunSchema && !util::is_blank(record->id)) {
      summary.name = unless_blank(record->name);
      summary.group = unless_blank(record->group);
      summary.started_at = unless_blank(record->started_at);
      for (const run::RunAgent& agent : record->agents) {
        summary.agents.push_back(
            {agent.id, unless_blank(agent.name), unless_blank(agent.run_name), unless_blank(agent.status)});
      }
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::vector<control_plane::CatalogRunSummary> local_run_summaries(const run_catalog::CatalogSnapshot& snapshot,
                                                                  const std::string& local_source_id) {
  std::vector<control_plane::CatalogRunSummary> runs;
  for (const run_catalog::RunSummary& entry : snapshot.runs) {
    if (entry.source_id != local_source_id) continue;
    control_plane::CatalogRunSummary run;
    run.id = entry.run_id;
    run.catalog_id = entry.catalog_id;
    // Both id and run_id take the entry's run_id.
    run.run_id = entry.run_id;
    run.name = entry.name;
    run.group = entry.group;
    run.outcome = entry.outcome;
    run.started_at = entry.started_at;
    run.ended_at = entry.ended_at;
    // Hashed from the root path's bytes as given, so a run without a root path has no workspace
    // id.
    if (entry.root_path) run.workspace_id = workspace_id_for_root(*entry.root_path);
    run.activity = entry.activity;
    runs.push_back(std::move(run));
  }
  return runs;
}

async::Task<control_plane::DaemonSnapshot> control_snapshot(SharedState state, std::string connection_id) {
  control_plane::DaemonSnapshot snapshot;
  snapshot.connection_id = std::move(connection_id);
  for (const daemon_api::protocol::RuntimeDescriptor& descriptor : co_await state->runtimes.snapshot()) {
    snapshot.runtimes.push_back(runtime_summary(descriptor));
  }
  std::vector<daemon_api::protocol::RunDescriptor> active = co_await state->run_service->active_runs();
  // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
  auto summarising = [active = std::move(active)] { return active_run_summaries(active); };
  // The run files are read on the blocking pool, so the event-loop threads never wait on disk. The
  // lambda owns the moved descriptor list for the duration of that call.
  snapshot.active_runs = co_await async::run_blocking(state->blocking, std::move(summarising));

  std::shared_ptr<run_service::RunService> runs = state->run_service;
  // Captures runs by reference, and runs lives in this coroutine frame until the attempt below
  // completes.
  auto projecting = [&runs]() { return runs->projected_snapshot(); };
  // The catalogue's failures, SQLite's included, only leave the runs out.
  async::Attempt<run_catalog::CatalogSnapshot> projected = co_await async::attempt<std::exception>(projecting);
  if (projected) {
    snapshot.catalog_revision = projected->revision;
    snapshot.runs = local_run_summaries(*projected, runs->catalog()->local_source_id());
  }
  // Stamped after every read, so no data in the snapshot is newer than this time.
  snapshot.observed_at_ms = util::now_ms();
  co_return snapshot;
}

}  // namespace zorvane::daemon::server
