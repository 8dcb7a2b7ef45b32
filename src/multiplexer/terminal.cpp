/*
 * Sends each start, existence check and stop to the tmux or vaskel driver, chosen by the request's
 * kind or the target's alternative. stop_with_grace polls exists every 100 ms through the grace
 * period, so a terminal that ends after the interrupt is never killed, and checks once more after
 * the kill before it throws.
 */
#include "multiplexer/terminal.hpp"

#include "multiplexer/tmux.hpp"
#include "multiplexer/vaskel.hpp"
#include "util/error.hpp"

#include <thread>

namespace zorvane::multiplexer {

StartedTerminal start_terminal(const TerminalStartRequest& request) {
  if (request.multiplexer == MultiplexerKind::Vaskel) return vaskel::start_terminal(request);
  return tmux::start_terminal(request);
}

bool exists(const MultiplexerTarget& target) noexcept {
  if (std::holds_alternative<TmuxTarget>(target)) return tmux::target_exists(target);
  return vaskel::target_exists(target);
}

void stop_with_grace(const MultiplexerTarget& target, std::chrono::milliseconds grace) {
  if (!exists(target)) return;
  const auto* tmux_target = std::get_if<TmuxTarget>(&target);
  const auto* vaskel_target = std::get_if<VaskelTarget>(&target);
  if (tmux_target) {
    tmux::send_ctrl_c(target);
  } else if (vaskel_target->pane_id) {
    try {
      // Only a vaskel target with a pane id gets ctrl+c and a close; without one, both are skipped
      // and the final check decides.
      vaskel::run(vaskel_target->session, {"pane", "send-keys", *vaskel_target->pane_id, "ctrl+c"});
    } catch (const util::Error&) {
      // The interrupt is a courtesy; the close below is what counts.
    }
  }
  // A zero or negative grace goes straight to the kill; 2000 ms allows at most about 20 polls.
  if (grace.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!exists(target)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (tmux_target) {
    tmux::kill_target(tmux_target->session, tmux_target->window);
  } else if (vaskel_target->pane_id) {
    vaskel::run(vaskel_target->session, {"pane", "close", *vaskel_target->pane_id});
  }
  if (!exists(target)) return;
  throw util::Error(std::string(kind_name(target)) +
                    " target is still active after stop. Attach with: " + attach_command(target));
}

}  // namespace zorvane::multiplexer
