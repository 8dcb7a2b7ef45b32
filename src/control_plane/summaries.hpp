#pragma once

// A machine's account of itself to the hosted control service: its runtimes, the runs registered
// with its daemon as active, and the runs of its run catalogue. Carried in DaemonSnapshot.
//
// Keys are written in member order. Readers also take each record as an array of its values in
// that order (values after the last required one may be left off, except `agent` and
// `session_id`, which must be given even when null).

#include "json/codec.hpp"
#include "vocabulary/run.hpp"
#include "vocabulary/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::control_plane {

// The agent program behind a runtime.
struct AgentSummary {
  std::string provider;
  std::optional<std::string> session_id;

  bool operator==(const AgentSummary&) const = default;
  ZORVANE_RECORD(AgentSummary, ZORVANE_FIELD(provider), ZORVANE_FIELD(session_id).write_null())
};

// One runtime (terminal or agent runtime) of the daemon.
struct RuntimeSummary {
  std::string id;
  std::string title;
  vocabulary::RuntimeKind kind = vocabulary::RuntimeKind::Terminal;
  vocabulary::RuntimeState state = vocabulary::RuntimeState::Starting;
  std::string cwd;
  std::optional<AgentSummary> agent;

  bool operator==(const RuntimeSummary&) const = default;
  ZORVANE_RECORD(RuntimeSummary, ZORVANE_FIELD(id), ZORVANE_FIELD(title), ZORVANE_FIELD(kind), ZORVANE_FIELD(state),
                 ZORVANE_FIELD(cwd), ZORVANE_FIELD(agent).write_null())
};

// One agent entry of an active run.
struct ActiveAgentSummary {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> run_name;
  std::optional<std::string> status;

  bool operator==(const ActiveAgentSummary&) const = default;
  ZORVANE_RECORD(ActiveAgentSummary, ZORVANE_FIELD(id), ZORVANE_FIELD(name).write_null().defaulted(),
                 ZORVANE_FIELD(run_name).write_null().defaulted(), ZORVANE_FIELD(status).write_null().defaulted())
};

// One run registered with the daemon as active.
struct ActiveRunSummary {
  std::string active_run_id;
  std::optional<std::string> parent_active_run_id;
  std::string run_id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> started_at;
  std::vector<ActiveAgentSummary> agents;

  bool operator==(const ActiveRunSummary&) const = default;
  ZORVANE_RECORD(ActiveRunSummary, ZORVANE_FIELD(active_run_id), ZORVANE_FIELD(parent_active_run_id).defaulted(),
                 ZORVANE_FIELD(run_id), ZORVANE_FIELD(name).write_null().defaulted(),
                 ZORVANE_FIELD(group).write_null().defaulted(), ZORVANE_FIELD(started_at).write_null().defaulted(),
                 ZORVANE_FIELD(agents).omit_default())
};

// One run of the machine's run catalogue. Only `id` is required on reading; `run_file` is
// written after `workspace_id`.
struct CatalogRunSummary {
  std::string id;
  std::string catalog_id;
  std::string run_id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> outcome;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> workspace_id;
  std::string run_file;
  vocabulary::RunActivity activity = vocabulary::RunActivity::Unknown;

  bool operator==(const CatalogRunSummary&) const = default;
  ZORVANE_RECORD(CatalogRunSummary, ZORVANE_FIELD(id), ZORVANE_FIELD(catalog_id).defaulted(),
                 ZORVANE_FIELD(run_id).defaulted(), ZORVANE_FIELD(name).write_null().defaulted(),
                 ZORVANE_FIELD(group).write_null().defaulted(), ZORVANE_FIELD(outcome).write_null().defaulted(),
                 ZORVANE_FIELD(started_at).write_null().defaulted(), ZORVANE_FIELD(ended_at).write_null().defaulted(),
                 ZORVANE_FIELD(workspace_id).defaulted(), ZORVANE_FIELD(run_file).defaulted(),
                 ZORVANE_FIELD(activity).defaulted())
  // The name the control service's error texts know it by.
  ZORVANE_RECORD_OPTIONS(.expecting = "struct RunSummary")
};

}  // namespace zorvane::control_plane
