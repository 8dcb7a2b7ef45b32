#pragma once

#include "async/asio.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "terminal_cli/local_terminal.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace zorvane::terminal_cli {

// How an attach session ended.
enum class AttachExit : std::uint8_t {
  // The user detached, or the client was told to stop (SIGTERM, SIGHUP, end of keyboard input).
  Detached,
  // The terminal's process ended, or the terminal was gone when the client reconnected.
  Ended,
};

struct SessionTiming {
  // How long a dropped connection is tried again, and how often.
  std::chrono::milliseconds reconnect_window{10000};
  std::chrono::milliseconds reconnect_interval{50};
  // How long a lone ESC is held back while it may start a bracketed paste.
  std::chrono::milliseconds paste_probe{10};
};

// Attaches the user's terminal to the daemon terminal `runtime_id` (a full id, already resolved)
// until the user detaches, the terminal ends or something fails; reconnects by itself when the
// daemon connection drops. Connects with DaemonClient::connect, so it never starts a daemon.
// The local terminal is restored before it returns, whatever the result. Failures throw
// util::Error with the text to show after "Error: ". `paths` and `io` must outlive the task.
// Runs on the caller's executor, which must not run two of its handlers at the same time (a loop
// run by one thread, or a strand): the session's handlers resume it in their own turn.
async::Task<AttachExit> attach(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only);
async::Task<AttachExit> attach(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only,
                               const TerminalIo& io, SessionTiming timing = {});

// The same for synchronous callers: runs the session on an event loop of its own.
AttachExit attach_blocking(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only);

}  // namespace zorvane::terminal_cli
