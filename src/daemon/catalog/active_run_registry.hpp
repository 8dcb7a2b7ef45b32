#pragma once

// The registry of active runs (runs.json): runs registered with the daemon, keyed by active run
// id, in registration order, with a history of every run file ever registered. No lock of its
// own: the run service keeps it behind an async::RwLock.

#include "daemon_api/protocol/run.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon::catalog {

struct ActiveRunRegistry {
  // Rises by 1 on every insert and on every remove that removed something; never reset.
  std::uint64_t revision = 0;
  // Keyed by each descriptor's active_run_id.
  std::map<std::string, daemon_api::protocol::RunDescriptor> runs;
  // Active run ids in the order of first registration.
  std::vector<std::string> order;
  // One entry per run file text ever registered, in the order first seen; never shortened.
  std::vector<daemon_api::protocol::RunHistoryEntry> history;

  bool operator==(const ActiveRunRegistry&) const = default;
  ZORVANE_RECORD(ActiveRunRegistry, ZORVANE_FIELD(revision), ZORVANE_FIELD(runs), ZORVANE_FIELD(order),
                 ZORVANE_FIELD(history).defaulted())
  // The name the texts of a refused runs.json have always used.
  ZORVANE_RECORD_OPTIONS(.expecting = "struct RunCatalog")

  // Registers the descriptor under its active run id (a replaced registration keeps its place)
  // and renews or appends the history entry of its run file text. Gives the replaced one.
  std::optional<daemon_api::protocol::RunDescriptor> insert(daemon_api::protocol::RunDescriptor descriptor);
  std::optional<daemon_api::protocol::RunDescriptor> get(const std::string& active_run_id) const;
  // Copies in registration order.
  std::vector<daemon_api::protocol::RunDescriptor> list() const;
  // Leaves the history alone.
  std::optional<daemon_api::protocol::RunDescriptor> remove(const std::string& active_run_id);
  // Re-keys the runs by their own active run ids (filling in empty ones from the run file),
  // repairs the order, and gives every listed run without a history entry one with time 0.
  // The revision does not change.
  void normalize_order();
};

// The run file of the first descriptor with that active run id.
std::optional<std::string> active_run_file(const std::vector<daemon_api::protocol::RunDescriptor>& runs,
                                           const std::string& active_run_id);

}  // namespace zorvane::daemon::catalog
