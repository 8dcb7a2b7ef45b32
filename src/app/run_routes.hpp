#pragma once

// The runs that host routing found, so that a run's label does not cost a daemon exchange per
// request: for each label, the run file the daemon listed and the world port last read from it.
// The port itself is read from the run file at every request (a run file whose port changed, whose
// world section went or that was deleted is never routed to the old port); what is remembered is
// which file to read. A run is remembered only while the catalogue watch (daemon_link::
// CatalogWatch) holds a watch of the daemon's run catalogue that began no later than the exchange
// that found it: the daemon answers the watch at its next change (a run registered or
// unregistered, a root added), and everything is then forgotten, so a run the daemon no longer
// lists stops being routed as soon as its answer arrives. While no watch is in place (no daemon, a
// failed exchange) nothing is remembered and every lookup asks the daemon.
//
// Thread-safe: one lock, held by each verb for its whole change and never across a wait.

#include "app/daemon_link/catalog_watch.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvane::app {

class RunRoutes {
 public:
  struct Run {
    std::string run_file;
    std::optional<std::uint16_t> port;  // as last read
  };
  // A lookup's start: the run remembered for `label`, and the generation to remember a finding
  // with.
  struct Found {
    std::optional<Run> run;
    std::uint64_t generation = 0;
  };
  Found find(const std::string& label) const;

  // Remembers `run` for `label`, found by a lookup begun after find() gave `generation`, unless
  // the catalogue changed or its watch ended since. Returns the port remembered for the label
  // before when the new one differs from it (its kept connections are for nothing now).
  std::optional<std::uint16_t> remember(const std::string& label, Run run, std::uint64_t generation);

  // What the catalogue watch saw. Began: findings begun from now on may be remembered. Changed
  // and RunFilesChanged: everything remembered is forgotten, and findings begun before are not
  // remembered. Ended: the same, and nothing is remembered until a watch begins again. Returns
  // the ports forgotten.
  std::vector<std::uint16_t> seen(daemon_link::RunsSeen news);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;               // guarded
  bool watching_ = false;                      // guarded
  std::unordered_map<std::string, Run> runs_;  // guarded
};

}  // namespace zorvane::app
