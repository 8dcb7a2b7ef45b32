/*
 * Builds the shell command that attaches to a multiplexer target: a tmux session by name, or a
 * vaskel target by agent, by pane, or as the bare session command.
 */
#include "multiplexer/attach.hpp"

#include "util/shell_quote.hpp"

namespace zorvane::multiplexer {

namespace {

std::string vaskel_prefix(const VaskelTarget& target) {
  // The session named "default" needs no --session flag.
  if (target.session == "default") return "vaskel";
  return "vaskel --session " + util::shell_quote(target.session);
}

}  // namespace

std::string attach_command(const MultiplexerTarget& target) {
  if (const auto* tmux = std::get_if<TmuxTarget>(&target)) return "tmux attach -t " + tmux->session;
  const VaskelTarget& vaskel = std::get<VaskelTarget>(target);
  // An agent-managed target takes precedence over a pane id; with neither, only the session
  // command remains.
  if (vaskel.agent_managed) return vaskel_prefix(vaskel) + " agent attach " + util::shell_quote(vaskel.agent_name);
  if (vaskel.pane_id) return vaskel_prefix(vaskel) + " pane focus " + util::shell_quote(*vaskel.pane_id);
  return vaskel_prefix(vaskel);
}

std::string_view kind_name(const MultiplexerTarget& target) {
  return std::holds_alternative<TmuxTarget>(target) ? "tmux" : "vaskel";
}

}  // namespace zorvane::multiplexer
