#pragma once

// What a user is shown for a target: the command that attaches to it and its multiplexer's name.

#include "multiplexer/target.hpp"

#include <string>
#include <string_view>

namespace zorvane::multiplexer {

// "tmux attach -t SESSION" (the session as it is), or a vaskel command whose inserted values are
// shell-quoted.
std::string attach_command(const MultiplexerTarget& target);

// "tmux" or "vaskel".
std::string_view kind_name(const MultiplexerTarget& target);

}  // namespace zorvane::multiplexer
