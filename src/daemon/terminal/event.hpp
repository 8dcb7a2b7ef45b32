#pragma once

#include "async/channel.hpp"

#include <optional>
#include <string>
#include <variant>

namespace zorvane::daemon::terminal {

// What a terminal's threads tell the daemon's main loop.
struct TerminalEvent {
  // The child process ended; success when it exited with status 0.
  struct Exited {
    bool success = false;
  };
  // Reading the PTY failed; the output has ended.
  struct ReadFailed {};
  // The sanitised window title changed; none when it was cleared.
  struct TitleChanged {
    std::optional<std::string> title;
  };

  std::string id;
  std::variant<Exited, ReadFailed, TitleChanged> kind;
};

// The daemon's unbounded terminal-event queue; every copy sends into the same queue and sending
// never blocks.
using TerminalEventSender = async::Channel<TerminalEvent>;

}  // namespace zorvane::daemon::terminal
