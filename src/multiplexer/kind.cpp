/*
 * Maps a user's multiplexer name to a MultiplexerKind and back; parse_kind trims blanks first, so
 * " vaskel " parses but "Vaskel" throws.
 */
#include "multiplexer/kind.hpp"

#include "util/error.hpp"
#include "util/whitespace.hpp"

namespace zorvane::multiplexer {

MultiplexerKind parse_kind(const std::optional<std::string>& text) {
  if (!text) return MultiplexerKind::Tmux;
  const std::string_view name = util::trim_unicode(*text);
  if (name.empty() || name == "tmux") return MultiplexerKind::Tmux;
  if (name == "vaskel") return MultiplexerKind::Vaskel;
  throw util::Error("unknown multiplexer '" + std::string(name) + "'. Expected 'tmux' or 'vaskel'.");
}

// Anything other than Tmux gives "vaskel", since the enum has only those two values.
std::string_view kind_name(MultiplexerKind kind) { return kind == MultiplexerKind::Tmux ? "tmux" : "vaskel"; }

}  // namespace zorvane::multiplexer
