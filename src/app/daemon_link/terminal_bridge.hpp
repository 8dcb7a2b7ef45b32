#pragma once

// A browser's socket on one of the daemon's terminals (WS /api/terminals/{id}/stream): one daemon
// connection attached to the terminal for the socket's life, bridged both ways until either ends.
//
// The daemon streams in the screen presentation: the terminal drawn for the page's own size, so a
// page larger than the terminal (another viewer set a smaller size) is redrawn without stale text.
//
// To the browser: each terminal bytes frame and each non-empty screen frame as one binary message,
// and text messages with their keys in alphabetical order: {"sequence":n,"type":"sequence"}
// before output chunk n, {"cols","rows","type":"resized"} with the terminal's size when attached
// and whenever it changes, {"nonce":n,"type":"heartbeat"} when the daemon answers a heartbeat,
// {"type":"replay_reset"} first when the daemon could not continue after `after_sequence`, and
// {"code","message","type":"error"} before the socket closes: "host_unavailable" (no daemon and
// none could be started), "attach_failed" (refused, or an agent-control connection, which sends
// nothing), or the daemon's own code and message of an error answer while streaming
// ("terminal_ended" when the program exited).
//
// From the browser: binary messages are keystrokes (dropped when observing; written as
// consecutive terminal bytes frames of at most the daemon's input limit), and text controls
// {"type":"resize","rows","cols"} (dropped when observing), {"type":"ack","sequence"},
// {"type":"heartbeat","nonce"} and {"type":"detach"}; text that is not one of them is ignored.
//
// Flow: at most 64 announced chunks wait for the browser's acknowledgement; while the window is
// full, and while a send to the browser is waiting, the daemon connection is not read, so the
// daemon's stream skips ahead from its history instead of anyone waiting (the browser sees a gap
// in the sequence numbers and may attach again with `after_sequence`).

#include "app/daemon_link/link.hpp"
#include "http/websocket.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::app::daemon_link {

inline constexpr std::size_t kUnackedChunkLimit = 64;

struct StreamQuery {
  std::optional<bool> observe;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint64_t> after_sequence;
  ZORVANE_RECORD(StreamQuery, ZORVANE_FIELD(observe), ZORVANE_FIELD(rows), ZORVANE_FIELD(cols),
                 ZORVANE_FIELD(after_sequence))
};

// The largest message a page sends a terminal: a paste goes as one message (the bridge cuts it
// into the daemon's 1 MiB inputs), so a paste of some tens of MiB must pass; the server's shared
// message budget bounds what many sockets hold together.
inline constexpr std::size_t kTerminalMessageLimit = std::size_t{32} << 20;

// The connection's task: returns once both connections are closed.
async::Task<void> bridge_terminal(std::shared_ptr<http::WebSocket> socket, DaemonLink link, std::string runtime_id,
                                  StreamQuery query);

}  // namespace zorvane::app::daemon_link
