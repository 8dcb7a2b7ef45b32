#pragma once

// The world ports of registered runs as host routing found them, so that a run's label does not
// cost a daemon exchange per request. A port is remembered only while a watch of the daemon's run
// catalogue is in place that began no later than the exchange that found it: the daemon answers
// the watch at its next change (a run registered or unregistered, a root added), and every port
// is then forgotten, so a run the daemon no longer lists stops being routed as soon as its answer
// arrives. While no watch is in place (no daemon, a failed exchange) nothing is remembered and
// every lookup asks the daemon, as without this.
//
// Thread-safe: one lock, held by each verb for its whole change and never across a wait. The
// watch runs as a task of its own (watch_run_catalog), started by the first lookup that finds
// none in place.

#include "async/asio.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvane::app {

class RunPorts {
 public:
  // A lookup's start: the port remembered for `label`, else the generation to remember its
  // finding with and whether the caller should start the watch (none is in place or starting).
  struct Found {
    std::optional<std::uint16_t> port;
    std::uint64_t generation = 0;
    bool start_watch = false;
  };
  Found find(const std::string& label);
  // Remembers the port found for `label` by a daemon exchange begun after find() gave
  // `generation`, unless the catalogue changed or the watch ended since.
  void remember(const std::string& label, std::uint16_t port, std::uint64_t generation);

  // The watch is in place: findings begun from now on may be remembered.
  void watching();
  // The daemon's catalogue changed, or the watch failed (`still_watching` false): everything
  // remembered is forgotten, and findings begun before are not remembered. Returns the ports
  // forgotten.
  std::vector<std::uint16_t> changed(bool still_watching);
  // The failed watch's task has ended: the next lookup starts a new one.
  void ended();

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;                          // guarded
  bool watching_ = false;                                 // guarded
  bool starting_ = false;                                 // guarded
  std::unordered_map<std::string, std::uint16_t> ports_;  // guarded
};

// How long one watch exchange waits before it is asked again on a new connection.
inline constexpr std::chrono::minutes kRunWatchLimit{10};

// Watches the daemon's run catalogue (never starting a daemon: 2 s to connect and greet, 5 s for
// the first answer, kRunWatchLimit for each later one) and tells `routes` of each change, handing
// `forgotten` the ports it forgot. On any failure (a silent catalogue included) it tells `routes`
// at once, waits `pause` and returns; the next lookup starts it again.
async::Task<void> watch_run_catalog(std::shared_ptr<RunPorts> routes, daemon_api::paths::DaemonPaths paths,
                                    std::function<void(const std::vector<std::uint16_t>&)> forgotten,
                                    std::chrono::steady_clock::duration pause = std::chrono::seconds(1));

}  // namespace zorvane::app
