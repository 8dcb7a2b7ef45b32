/*
 * Runs the app's catalogue watch as one coroutine on its own strand, fed by a signal queue. Two
 * ticks and a catalogue source push signals, and the loop turns each signal into a runtime look, a
 * run look or both. The looks share one kept connection and their last results in a Seen that only
 * the loop touches. The source holds a separate connection and a revision-based watch, and pushes
 * LookNow at each change.
 */
#include "app/daemon_link/catalog_watch.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "error/error.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

namespace zorvane::app::daemon_link {

namespace {

namespace protocol = daemon_api::protocol;
using Runtimes = std::vector<protocol::RuntimeDescriptor>;
using Queue = async::SignalQueue<CatalogSignal>;

constexpr std::chrono::seconds kFirstCatalogAnswerLimit{5};

// The catalogue's revision in the daemon's answer; a failure when it has none.
std::uint64_t revision_of(const protocol::CatalogSnapshotJson& snapshot) {
  if (std::optional<std::uint64_t> revision = snapshot.revision()) return *revision;
  // An answer without a revision throws, and the catch in watch_run_catalog treats that like a
  // lost connection.
  throw util::Error(std::string(protocol::WatchRunCatalogRequest::kInvalidAnswer));
}

// Holds a watch of the daemon's run catalogue, asking the loop to look at each change.
async::Task<void> watch_run_catalog(DaemonLink link, std::function<void(RunsSeen)> runs_seen, Queue::Sender look,
                                    std::chrono::steady_clock::duration retry) {
  for (;;) {
    try {
      AsyncDaemonClient client = co_await connect(link, Start::Never);
      std::uint64_t revision =
          revision_of(co_await client.request(protocol::method::GetRunCatalog{}, kFirstCatalogAnswerLimit));
      // Every finding begun from here on sees at least this revision; any later change answers
      // the watch below.
      runs_seen(RunsSeen::Began);
      for (;;) {
        protocol::WatchRunCatalogRequest watch{.after_revision = revision};
        // Each answer's revision becomes the next watch's after_revision, so each watch asks only
        // for changes after the last one seen.
        revision = revision_of(co_await client.request(std::move(watch), kRunWatchLimit));
        runs_seen(RunsSeen::Changed);
        look(CatalogSignal::LookNow);
      }
    } catch (const std::exception&) {
      // Ours, Asio's or the standard library's: the watch is gone, whatever ended it.
    }
    // Any exception ends up here, including a missing revision; the source then waits `retry` and
    // starts over with a new connection and a new GetRunCatalog.
    runs_seen(RunsSeen::Ended);
    co_await async::sleep_for(retry);
  }
}

// What the loop keeps between looks.
struct Seen {
  std::optional<AsyncDaemonClient> kept;
  // Empty until a list is received and emptied on any failure, so the next list received is
  // published.
  std::optional<Runtimes> runtimes;
  // Outer: whether runs were looked at; inner: what was seen.
  std::optional<std::optional<RunLook>> runs;
};

// The kept connection, made when there is none; nothing when the daemon cannot be had.
async::Task<AsyncDaemonClient*> kept_client(Seen& seen, const DaemonLink& link) {
  if (!seen.kept) {
    // Only error::Error is caught here, and the daemon is started when none answers, unlike the
    // catalogue source's Start::Never.
    async::Attempt<AsyncDaemonClient> connected = co_await async::attempt<error::Error>(connect(link, Start::IfNone));
    if (!connected) co_return nullptr;
    seen.kept.emplace(std::move(*connected));
  }
  co_return &*seen.kept;
}

async::Task<void> look_runtimes(Seen& seen, DaemonLink link, const EventBus& events) {
  AsyncDaemonClient* client = co_await kept_client(seen, link);
  if (client) {
    async::Attempt<protocol::ListRuntimesResponse> listed =
        co_await async::attempt<error::Error>(client->request(protocol::method::ListRuntimes{}, link.answer_limit));
    if (listed) {
      if (!seen.runtimes || *seen.runtimes != listed->runtimes) {
        seen.runtimes = std::move(listed->runtimes);
        events.send(AppEvent::RuntimeChanged);
      }
      co_return;
    }
  }
  seen.kept.reset();
  seen.runtimes.reset();
}

async::Task<void> look_runs(Seen& seen, DaemonLink link, const EventBus& events,
                            const std::function<void(RunsSeen)>& runs_seen) {
  std::optional<RunLook> look;
  if (AsyncDaemonClient* client = co_await kept_client(seen, link)) {
    async::Attempt<protocol::ListRunsResponse> listed =
        co_await async::attempt<error::Error>(client->request(protocol::method::ListRuns{}, link.answer_limit));
    if (listed) {
      auto read = [listing = std::move(*listed)] { return look_at_runs(listing); };
      look = co_await async::run_blocking(link.blocking, std::move(read));
    } else {
      seen.kept.reset();
      seen.runtimes.reset();
    }
  }
  // Nothing is published on the very first look, while the outer optional is still empty.
  // Afterwards any difference counts, including a changed run revision alone or a daemon gone
  // down: a previous RunLook against an empty look publishes.
  if (seen.runs && *seen.runs != look) {
    runs_seen(RunsSeen::RunFilesChanged);
    events.send(AppEvent::RunsChanged);
  }
  seen.runs = std::move(look);
}

async::Task<void> watch_loop(std::unique_ptr<Queue> queue, DaemonLink link, EventBus events,
                             std::function<void(RunsSeen)> runs_seen) {
  Seen seen;
  while (std::optional<CatalogSignal> signal = co_await queue->next()) {
    // RuntimeTick looks at runtimes only, RunTick at runs only, and LookNow at both, runtimes
    // first; each signal is handled fully before the next is taken.
    if (*signal != CatalogSignal::RunTick) co_await look_runtimes(seen, link, events);
    if (*signal != CatalogSignal::RuntimeTick) co_await look_runs(seen, link, events, runs_seen);
  }
}

}  // namespace

RunLook look_at_runs(const protocol::ListRunsResponse& listing) {
  RunLook look{.revision = listing.revision, .runs = {}};
  for (const protocol::RunDescriptor& run : listing.runs) {
    RunFileSeen seen{.run_file = run.run_file, .size = 0, .modified = 0};
    struct stat status {};
    // stat follows links. A file that cannot be stat'ed stays at size 0 and time 0, which compares
    // equal to another failed read of the same file.
    if (::stat(run.run_file.c_str(), &status) == 0) {
      seen.size = static_cast<std::uint64_t>(status.st_size);
      seen.modified = util::modified_ns(status);
    }
    look.runs.push_back(std::move(seen));
  }
  return look;
}

std::shared_ptr<CatalogWatch> spawn_catalog_watch(asio::any_io_executor loop, DaemonLink link, EventBus events,
                                                  std::function<void(RunsSeen)> runs_seen, CatalogPeriods periods) {
  const asio::any_io_executor strand = async::new_strand(loop);
  auto queue = std::make_unique<Queue>(strand);
  // Both senders are taken before the queue is moved into the loop coroutine, which owns it from
  // then on.
  auto watch = std::make_shared<CatalogWatch>(queue->sender());
  queue->add_tick(CatalogSignal::RuntimeTick, periods.runtimes, true);
  queue->add_tick(CatalogSignal::RunTick, periods.runs, true);
  queue->add_source(watch_run_catalog(link, runs_seen, queue->sender(), periods.retry));
  asio::co_spawn(strand, watch_loop(std::move(queue), std::move(link), std::move(events), std::move(runs_seen)),
                 asio::detached);
  return watch;
}

}  // namespace zorvane::app::daemon_link
