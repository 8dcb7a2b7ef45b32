/*
 * Keeps a lock-guarded map from run labels to ports, together with a generation counter and a
 * coroutine that holds one run-catalogue watch open against the daemon. find hands each lookup the
 * current generation and at most one start_watch flag. The lookup later passes that generation
 * back to remember, which drops the port unless the watch is live and no change has bumped the
 * counter since. watch_run_catalog calls watching() after the first answer and changed(true) on
 * each watch answer. On any failure it calls changed(false), pauses, then ended(), so a later find
 * can start a fresh watch.
 */
#include "app/run_ports.hpp"

#include "async/sleep.hpp"
#include "async/within.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/async_client.hpp"
#include "util/error.hpp"

#include <exception>
#include <utility>

namespace zorvane::app {

namespace {

namespace protocol = daemon_api::protocol;
using daemon_api::client::AsyncDaemonClient;

constexpr std::chrono::seconds kRunWatchConnectLimit{2};
constexpr std::chrono::seconds kRunWatchFirstAnswerLimit{5};

// The catalogue's revision in the daemon's answer; a failure when it has none.
std::uint64_t revision_of(const protocol::CatalogSnapshotJson& snapshot) {
  // A missing revision throws, and the catch in watch_run_catalog turns that into the end of the
  // watch.
  if (std::optional<std::uint64_t> revision = snapshot.revision()) return *revision;
  throw util::Error("daemon returned an invalid run catalog response");
}

}  // namespace

RunPorts::Found RunPorts::find(const std::string& label) {
  std::lock_guard lock(mutex_);
  // The generation is taken here, under the same lock as the map read, so a change between find
  // and remember always shows up as a mismatch.
  Found found{.port = std::nullopt, .generation = generation_, .start_watch = false};
  if (watching_) {
    if (auto known = ports_.find(label); known != ports_.end()) found.port = known->second;
  } else if (!starting_) {
    starting_ = true;
    found.start_watch = true;
  }
  return found;
}

void RunPorts::remember(const std::string& label, std::uint16_t port, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Example: find gave generation 3, a watch answer then bumped it to 4, so remember(label, port,
  // 3) is dropped.
  if (watching_ && generation == generation_) ports_[label] = port;
}

void RunPorts::watching() {
  std::lock_guard lock(mutex_);
  // Bumping here makes findings begun before the first answer unrememberable, since their
  // generation is now stale.
  ++generation_;
  watching_ = true;
}

std::vector<std::uint16_t> RunPorts::changed(bool still_watching) {
  std::lock_guard lock(mutex_);
  ++generation_;
  watching_ = still_watching;
  std::vector<std::uint16_t> ports;
  for (const auto& [label, port] : ports_) ports.push_back(port);
  ports_.clear();
  return ports;
}

void RunPorts::ended() {
  std::lock_guard lock(mutex_);
  starting_ = false;
}

async::Task<void> watch_run_catalog(std::shared_ptr<RunPorts> routes, daemon_api::paths::DaemonPaths paths,
                                    std::function<void(const std::vector<std::uint16_t>&)> forgotten,
                                    std::chrono::steady_clock::duration pause) {
  try {
    std::optional<AsyncDaemonClient> client =
        co_await async::within(kRunWatchConnectLimit, AsyncDaemonClient::connect(paths));
    if (!client) throw util::Error("timed out connecting to the daemon");
    protocol::RequestBody first = protocol::method::GetRunCatalog{};
    std::uint64_t revision = revision_of(daemon_api::client::expect_answer<protocol::method::GetRunCatalog>(
        co_await client->exchange(std::move(first), kRunWatchFirstAnswerLimit)));
    // Every finding begun from here on sees at least this revision; any later change answers
    // the watch below.
    routes->watching();
    for (;;) {
      protocol::RequestBody watch = protocol::WatchRunCatalogRequest{.after_revision = revision};
      revision = revision_of(daemon_api::client::expect_answer<protocol::WatchRunCatalogRequest>(
          co_await client->exchange(std::move(watch), kRunWatchLimit)));
      // The answer's revision becomes after_revision of the next request, so each exchange waits
      // for the change after the one just seen.
      forgotten(routes->changed(true));
    }
  } catch (const std::exception&) {
    // Ours, Asio's or the standard library's: the watch is gone, whatever ended it.
  }
  // Reached only after the catch; watching_ becomes false, so every remember is dropped until a
  // new task calls watching().
  forgotten(routes->changed(false));
  co_await async::sleep_for(pause);
  // ended() comes after the pause, so lookups during the pause cannot start a new task at once.
  routes->ended();
}

}  // namespace zorvane::app
