#include "daemon/server/terminal_events.hpp"

#include "daemon/persistence/state_file.hpp"

namespace zorvane::daemon::server {

async::Task<void> apply_terminal_event(SharedState state, terminal::TerminalEvent event) {
  if (auto* title = std::get_if<terminal::TerminalEvent::TitleChanged>(&event.kind)) {
    auto runtimes = co_await state->runtimes.write();
    std::optional<protocol::RuntimeDescriptor> descriptor = runtimes->get(event.id);
    if (!descriptor || descriptor->terminal_title == title->title) co_return;
    descriptor->terminal_title = std::move(title->title);
    runtimes->insert(std::move(*descriptor));
    persistence::write_json_atomic(state->paths.catalog(), *runtimes);
    co_return;
  }
  // Exited and ReadFailed alike: the terminal is over.
  std::shared_ptr<terminal::TerminalRuntime> ended;
  {
    auto terminals = co_await state->terminals.write();
    if (auto found = terminals->find(event.id); found != terminals->end()) {
      ended = std::move(found->second);
      terminals->erase(found);
    }
  }
  ended.reset();
  auto runtimes = co_await state->runtimes.write();
  if (runtimes->remove(event.id)) persistence::write_json_atomic(state->paths.catalog(), *runtimes);
}

}  // namespace zorvane::daemon::server
