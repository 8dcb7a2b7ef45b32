/*
 * Polls the daemon's runtime list in one endless coroutine on its own strand. Between rounds it
 * keeps a connection and the last list, and publishes "runtime.changed" whenever a fresh list
 * differs from the kept one.
 */
#include "app/daemon_link/catalog_watcher.hpp"

#include "async/attempt.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "daemon_api/client/answers.hpp"
#include "error/error.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zorvane::app::daemon_link {

namespace {

namespace protocol = daemon_api::protocol;
using Runtimes = std::vector<protocol::RuntimeDescriptor>;

async::Task<Runtimes> poll_runtimes(AsyncDaemonClient& client, std::chrono::steady_clock::duration limit) {
  protocol::RequestBody request = protocol::method::ListRuntimes{};
  protocol::ResponseBody answer = co_await client.exchange(std::move(request), limit);
  // expect_answer takes the ListRuntimes answer out of the general response body, and only its
  // runtimes go back.
  co_return daemon_api::client::expect_answer<protocol::method::ListRuntimes>(std::move(answer)).runtimes;
}

async::Task<void> watch_catalog(DaemonLink link, EventBus events, std::chrono::steady_clock::duration period) {
  std::optional<AsyncDaemonClient> kept;
  std::optional<Runtimes> last;
  for (;;) {
    if (!kept) {
      async::Task<AsyncDaemonClient> connecting = connect_daemon(link);
      async::Attempt<AsyncDaemonClient> connected = co_await async::attempt<error::Error>(std::move(connecting));
      if (connected) {
        kept.emplace(std::move(*connected));
      } else {
        // The last list is forgotten while the daemon cannot be reached, so the first list after
        // reconnecting is published.
        last.reset();
      }
    }
    if (kept) {
      async::Task<Runtimes> polling = poll_runtimes(*kept, link.answer_limit);
      async::Attempt<Runtimes> listed = co_await async::attempt<error::Error>(std::move(polling));
      if (!listed) {
        kept.reset();
        last.reset();
      } else if (!last || *last != *listed) {
        last = std::move(*listed);
        events.send(AppEvent::RuntimeChanged);
      }
    }
    // The sleep follows every round, failed or not, so a period of 2 s runs from the end of one
    // round to the start of the next.
    co_await async::sleep_for(period);
  }
}

}  // namespace

void spawn_catalog_watcher(asio::any_io_executor loop, DaemonLink link, EventBus events,
                           std::chrono::steady_clock::duration period) {
  asio::co_spawn(async::new_strand(loop), watch_catalog(std::move(link), std::move(events), period), asio::detached);
}

}  // namespace zorvane::app::daemon_link
