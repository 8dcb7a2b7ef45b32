/*
 * Keeps the active-run registry's map, order list and history consistent. insert and remove hand
 * the map and order to the shared listing helpers and raise the revision. normalize_order repairs
 * a registry whose keys, order or history disagree by re-keying, fixing the order and filling in
 * the history.
 */
#include "daemon/catalog/active_run_registry.hpp"

#include "daemon/catalog/listing_order.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "util/time.hpp"

#include <algorithm>

namespace zorvane::daemon::catalog {

using daemon_api::protocol::RunDescriptor;
using daemon_api::protocol::RunHistoryEntry;

std::optional<RunDescriptor> ActiveRunRegistry::insert(RunDescriptor descriptor) {
  const std::uint64_t now = util::now_ms();
  // History is matched by run file text, not by active run id. Registering the same file again
  // therefore renews its time and takes the new descriptor id.
  auto entry = std::find_if(history.begin(), history.end(),
                            [&](const RunHistoryEntry& e) { return e.run_file == descriptor.run_file; });
  if (entry != history.end()) {
    entry->id = descriptor.id;
    entry->last_registered_ms = now;
  } else {
    history.push_back(RunHistoryEntry{descriptor.id, descriptor.run_file, now});
  }
  // Copied first because descriptor is moved into insert_listed on the next line.
  const std::string id = descriptor.active_run_id;
  std::optional<RunDescriptor> replaced = insert_listed(runs, order, id, std::move(descriptor));
  ++revision;
  return replaced;
}

std::optional<RunDescriptor> ActiveRunRegistry::get(const std::string& active_run_id) const {
  return lookup(runs, active_run_id);
}

std::vector<RunDescriptor> ActiveRunRegistry::list() const { return listed(runs, order); }

std::optional<RunDescriptor> ActiveRunRegistry::remove(const std::string& active_run_id) {
  std::optional<RunDescriptor> removed = remove_listed(runs, order, active_run_id);
  if (removed) ++revision;
  return removed;
}

void ActiveRunRegistry::normalize_order() {
  std::map<std::string, RunDescriptor> rekeyed;
  // A descriptor may sit under a key other than its own id. Each one is moved into a new map keyed
  // by the id it carries.
  for (auto& [key, descriptor] : runs) {
    if (descriptor.active_run_id.empty())
      descriptor.active_run_id = daemon_api::protocol::active_run_id_for_file(descriptor.run_file);
    // Of two descriptors with the same id the first in key order stays.
    const std::string id = descriptor.active_run_id;
    rekeyed.emplace(id, std::move(descriptor));
  }
  runs = std::move(rekeyed);
  normalize_listing(runs, order);
  // Runs after the order is repaired, so the added history entries, each with time 0, follow
  // listing order.
  for (const RunDescriptor& descriptor : list()) {
    const bool known = std::any_of(history.begin(), history.end(),
                                   [&](const RunHistoryEntry& e) { return e.run_file == descriptor.run_file; });
    if (!known) history.push_back(RunHistoryEntry{descriptor.id, descriptor.run_file, 0});
  }
}

std::optional<std::string> active_run_file(const std::vector<RunDescriptor>& runs, const std::string& active_run_id) {
  auto it =
      std::find_if(runs.begin(), runs.end(), [&](const RunDescriptor& d) { return d.active_run_id == active_run_id; });
  if (it == runs.end()) return std::nullopt;
  return it->run_file;
}

}  // namespace zorvane::daemon::catalog
