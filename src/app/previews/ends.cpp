#include "app/previews/sessions.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "daemon_api/client/client_registrar.hpp"

#include <cstdio>
#include <exception>

namespace zorvane::app::previews {

namespace {

// Blocking: whether any of `worlds` was finished now.
bool finish_ended(const std::vector<std::shared_ptr<previews::StartedWorld>>& worlds) {
  bool finished = false;
  for (const auto& world : worlds) {
    daemon_api::client::DaemonClientRegistrar registrar;
    try {
      finished = world->finish_if_ended(kStopGrace, registrar) || finished;
    } catch (const error::Error& e) {
      // Reaped all the same when the child had ended; the end is listed.
      finished = finished || world->end().has_value();
      std::fprintf(stderr, "Warning: failed to finish the run %s of an ended session: %s\n", world->run_id().c_str(),
                   e.what());
    }
  }
  return finished;
}

}  // namespace

async::Task<void> watch_ended(SessionContext context, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await async::sleep_for(period);
    std::vector<std::shared_ptr<previews::StartedWorld>> worlds = context.registry->started_worlds();
    if (worlds.empty()) continue;
    auto finish = [worlds = std::move(worlds)] { return finish_ended(worlds); };
    bool finished = false;
    try {
      finished = co_await async::run_blocking(context.blocking, std::move(finish));
    } catch (const std::exception&) {
      // A failed blocking task (foreign code included): looked at again at the next tick.
    }
    if (finished) context.changed();
  }
}

}  // namespace zorvane::app::previews
