#pragma once

// Which multiplexer a terminal agent runs in, as a user names it.

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::multiplexer {

enum class MultiplexerKind { Tmux, Vaskel };

// Absent, blank or "tmux" (blanks around it ignored) give Tmux, "vaskel" gives Vaskel; anything
// else throws util::Error "unknown multiplexer '{}'. Expected 'tmux' or 'vaskel'." with the
// trimmed text. Case matters.
MultiplexerKind parse_kind(const std::optional<std::string>& text);

std::string_view kind_name(MultiplexerKind kind);

}  // namespace zorvane::multiplexer
