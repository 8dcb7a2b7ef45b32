#pragma once

// The run change poller: once a second it asks the daemon (on a connection of its own, never
// starting one) for its registered runs and reads each run file's size and modification time;
// when what it sees differs from what it saw the tick before, it sends "runs.changed" on the event
// bus. A daemon that is down, refuses, closes or stays silent counts as "no runs seen"; nothing it
// meets ends the poller or is logged, and a tick never spins: 2 s to connect and greet, 5 s for
// the answer, then the next tick a second later.

#include "app/bus/app_event.hpp"
#include "async/asio.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/run_requests.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::runs {

// One run file as the poller saw it: size and modification time (ns since the epoch), both 0
// when its metadata cannot be read.
struct RunFileSeen {
  std::string run_file;
  std::uint64_t size = 0;
  unsigned __int128 modified = 0;
  bool operator==(const RunFileSeen&) const = default;
};

// One observation: the daemon's run list revision and its runs in the daemon's order.
struct RunWatchState {
  std::uint64_t revision = 0;
  std::vector<RunFileSeen> runs;
  bool operator==(const RunWatchState&) const = default;
};

// The daemon's run list on a fresh connection (never starting a daemon), closed when this
// returns: 2 s to connect and greet, 5 s for the answer. Nothing when the daemon is down, refuses,
// fails the greeting or the exchange, or answers late or with anything else; never throws.
async::Task<std::optional<daemon_api::protocol::ListRunsResponse>> ask_runs(daemon_api::paths::DaemonPaths paths);

// Reads the metadata of every listed run file (links followed). Blocking.
RunWatchState run_watch_state(const daemon_api::protocol::ListRunsResponse& listing);

inline constexpr std::chrono::seconds kRunPollPeriod{1};

// Starts the poller on `loop` for the life of the process; metadata is read on `blocking`.
void spawn_watcher(boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking,
                   daemon_api::paths::DaemonPaths paths, EventBus events,
                   std::chrono::steady_clock::duration period = kRunPollPeriod);

}  // namespace zorvane::app::runs
