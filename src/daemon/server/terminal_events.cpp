#include "daemon/server/terminal_events.hpp"

#include <functional>
#include <optional>

namespace zorvane::daemon::server {

async::Task<void> apply_terminal_event(SharedState state, terminal::TerminalEvent event) {
  if (auto* title = std::get_if<terminal::TerminalEvent::TitleChanged>(&event.kind)) {
    std::function<bool(daemon_api::protocol::RuntimeDescriptor&)> retitle =
        [title = std::move(title->title)](daemon_api::protocol::RuntimeDescriptor& descriptor) {
          if (descriptor.terminal_title == title) return false;
          descriptor.terminal_title = title;
          return true;
        };
    // The save is not awaited: a program that retitles its terminal at every prompt must not
    // hold up the loop, and titles that come faster than the disk syncs are saved together.
    [[maybe_unused]] const std::optional<RuntimeTable::Saves> saves =
        co_await state->runtimes.update(event.id, std::move(retitle));
    co_return;
  }
  // Exited and ReadFailed alike: the terminal is over (and its handle dropped here, off the lock).
  [[maybe_unused]] const std::shared_ptr<terminal::TerminalRuntime> ended =
      co_await state->runtimes.remove_terminal(event.id);
}

}  // namespace zorvane::daemon::server
