/*
 * Polls the daemon's run list on a strand of the loop and turns each answer into a RunWatchState
 * by reading each run file's metadata on the blocking executor. It sends RunsChanged when that
 * state differs from the tick before. ask_runs opens a new connection each tick under fixed time
 * limits and folds every failure into nothing, which poll_runs treats as its own observation.
 */
#include "app/runs/run_watcher.hpp"

#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "async/within.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/async_client.hpp"
#include "util/time.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

namespace zorvane::app::runs {

namespace asio = boost::asio;

namespace {

namespace protocol = daemon_api::protocol;
using daemon_api::client::AsyncDaemonClient;

constexpr std::chrono::seconds kConnectLimit{2};
constexpr std::chrono::seconds kAnswerLimit{5};

async::Task<void> poll_runs(asio::any_io_executor blocking, daemon_api::paths::DaemonPaths paths, EventBus events,
                            std::chrono::steady_clock::duration period) {
  // Outer: whether a tick has run; inner: what it saw.
  std::optional<std::optional<RunWatchState>> previous;
  for (;;) {
    // Sleeps before the first ask, so the first observation comes one period after start.
    co_await async::sleep_for(period);
    std::optional<RunWatchState> current;
    if (std::optional<protocol::ListRunsResponse> listing = co_await ask_runs(paths)) {
      auto read = [listing = std::move(*listing)] { return run_watch_state(listing); };
      // The listing is moved into the job so the stat calls run off the loop.
      current = co_await async::run_blocking(blocking, std::move(read));
    }
    // The revision is part of the comparison, so a new daemon revision sends an event even when
    // every run file is unchanged.
    if (previous && *previous != current) events.send(AppEvent::RunsChanged);
    previous = std::move(current);
  }
}

}  // namespace

async::Task<std::optional<protocol::ListRunsResponse>> ask_runs(daemon_api::paths::DaemonPaths paths) {
  try {
    // An empty result, a connect not finished within kConnectLimit, ends the tick with nothing.
    std::optional<AsyncDaemonClient> client = co_await async::within(kConnectLimit, AsyncDaemonClient::connect(paths));
    if (!client) co_return std::nullopt;
    protocol::RequestBody request = protocol::method::ListRuns{};
    protocol::ResponseBody answer = co_await client->exchange(std::move(request), kAnswerLimit);
    co_return daemon_api::client::expect_answer<protocol::method::ListRuns>(std::move(answer));
  } catch (const std::exception&) {
    // Ours, Asio's or the standard library's: every failure is "no runs seen" and is not reported.
    co_return std::nullopt;
  }
}

RunWatchState run_watch_state(const protocol::ListRunsResponse& listing) {
  RunWatchState state{.revision = listing.revision, .runs = {}};
  for (const protocol::RunDescriptor& run : listing.runs) {
    // Size and time stay 0 when stat fails, so a file that vanishes still shows as a change.
    RunFileSeen seen{.run_file = run.run_file, .size = 0, .modified = 0};
    struct stat status {};
    if (::stat(run.run_file.c_str(), &status) == 0) {
      seen.size = static_cast<std::uint64_t>(status.st_size);
      seen.modified = util::modified_ns(status);
    }
    state.runs.push_back(std::move(seen));
  }
  return state;
}

void spawn_watcher(asio::any_io_executor loop, asio::any_io_executor blocking, daemon_api::paths::DaemonPaths paths,
                   EventBus events, std::chrono::steady_clock::duration period) {
  // A strand of its own runs the poller's steps one at a time; detached, nothing waits on it.
  asio::co_spawn(async::new_strand(loop), poll_runs(std::move(blocking), std::move(paths), std::move(events), period),
                 asio::detached);
}

}  // namespace zorvane::app::runs
