#pragma once

// The one watch of the daemon's catalogue for the app: the only publisher of "runtime.changed"
// and "runs.changed", so that each change is told once.
//
// One loop (a SignalQueue on a strand of its own) takes three signals:
// - the runtime tick (every `runtimes`, 2 s): the daemon's runtime list, on a connection the loop
//   keeps (starting the daemon when none answers). "runtime.changed" after the first list it gets
//   and whenever a list differs from the last one, in order and in any field. A failure publishes
//   nothing, drops the connection and forgets the last list, so the next list it gets is
//   published even when nothing changed (the daemon may have restarted).
// - the run tick (every `runs`, 1 s): the daemon's registered runs on the same connection, and
//   each run file's size and modification time (read on the blocking pool). "runs.changed" when
//   what it sees differs from what it saw the time before; a daemon that is down, refuses, closes
//   or stays silent counts as "no runs seen". The first look publishes nothing.
// - a look now: both at once. The catalogue source sends it at each change of the daemon's run
//   catalogue, and look_now() when a route has changed something, so pages hear of a change
//   without waiting for a tick, and still once.
// Every answer is awaited for the link's answer limit; a silent daemon is then dropped.
//
// The catalogue source holds a `watch_run_catalog` on a connection of its own (never starting the
// daemon: 5 s for the first answer, kRunWatchLimit for each later one) and tells `runs_seen` when
// it is in place (Began), at each change (Changed) and when it failed (Ended, then it starts over
// a second later). The loop tells `runs_seen` RunFilesChanged when its run look differs from the
// one before. Host routing forgets the run ports it remembers on each of them.

#include "app/bus/app_event.hpp"
#include "app/daemon_link/link.hpp"
#include "async/signal_queue.hpp"
#include "daemon_api/protocol/run_requests.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::app::daemon_link {

enum class RunsSeen { Began, Changed, Ended, RunFilesChanged };

struct CatalogPeriods {
  std::chrono::steady_clock::duration runtimes = std::chrono::seconds(2);
  std::chrono::steady_clock::duration runs = std::chrono::seconds(1);
  // Before a failed catalogue source connects again.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(1);
};

// How long one catalogue watch waits for a change before it asks again on a new connection.
inline constexpr std::chrono::minutes kRunWatchLimit{10};

// One run file as the watch saw it: size and modification time (ns since the epoch), both 0
// when its metadata cannot be read.
struct RunFileSeen {
  std::string run_file;
  std::uint64_t size = 0;
  unsigned __int128 modified = 0;
  bool operator==(const RunFileSeen&) const = default;
};

// One look at the runs: the daemon's run list revision and its runs in the daemon's order.
struct RunLook {
  std::uint64_t revision = 0;
  std::vector<RunFileSeen> runs;
  bool operator==(const RunLook&) const = default;
};

// Reads the metadata of every listed run file (links followed). Blocking.
RunLook look_at_runs(const daemon_api::protocol::ListRunsResponse& listing);

enum class CatalogSignal { RuntimeTick, RunTick, LookNow };

class CatalogWatch {
 public:
  using Sender = async::SignalQueue<CatalogSignal>::Sender;
  explicit CatalogWatch(Sender sender) : sender_(std::move(sender)) {}

  // From any thread, never waiting: the loop looks at runtimes and runs at once.
  void look_now() const { sender_(CatalogSignal::LookNow); }

 private:
  Sender sender_;
};

// What a route that changed the daemon's runtimes or runs does: asks the watch to look at once. A
// state built without a watch (tests) has nobody to ask.
inline void look_now(const std::shared_ptr<CatalogWatch>& watch) {
  if (watch) watch->look_now();
}

// Starts the watch on a strand of `loop` and returns at once; it lives as long as the loop.
// `runs_seen` is called on the watch's strand and must not wait.
std::shared_ptr<CatalogWatch> spawn_catalog_watch(asio::any_io_executor loop, DaemonLink link, EventBus events,
                                                  std::function<void(RunsSeen)> runs_seen, CatalogPeriods periods = {});

}  // namespace zorvane::app::daemon_link
