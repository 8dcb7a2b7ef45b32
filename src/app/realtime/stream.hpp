#pragma once

// The realtime event stream (GET /api/events/stream): one browser page learns without polling
// that something changed. Messages, one compact JSON object per text frame, "type" first:
//   {"type":"ready","filesystem_revision":n}   once, first: the file service's revision
//   {"type":"change","event":name}             each name on the app's event bus; "reset" once
//                                              after the page fell more than 64 names behind
//   {"type":"files","batch":{...}}             each change batch of the file service
//   {"type":"filesystem_reset"}                once after it fell more than 256 batches behind
//   {"type":"heartbeat"}                       at once, then every 5 s
// Both subscriptions exist before the revision is read, so no batch after it is missed. What the
// page sends is ignored (pings are answered). A slow page only falls behind itself: publishers
// never wait. It ends when the page goes or a send fails.

#include "app/bus/app_event.hpp"
#include "app/workspace/service.hpp"
#include "http/websocket.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::app::realtime {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

// The page's end of the stream; a WebSocket in the app, a stand-in in tests.
class Page {
 public:
  virtual ~Page() = default;
  // False when it could not be sent.
  virtual async::Task<bool> send(std::string text) = 0;
  // The next message; nothing once the page is gone.
  virtual async::Task<std::optional<http::WebSocketMessage>> receive() = 0;
  virtual async::Task<void> close() = 0;
};

// The largest message a page sends on the event stream: a few small control messages.
inline constexpr std::size_t kPageMessageLimit = std::size_t{64} << 10;

std::shared_ptr<Page> websocket_page(std::shared_ptr<http::WebSocket> socket);

// The connection's task; returns once the page is closed.
async::Task<void> serve_events(std::shared_ptr<Page> page, EventBus events,
                               std::shared_ptr<const workspace::FileService> files,
                               std::chrono::steady_clock::duration heartbeat = kHeartbeatPeriod);

}  // namespace zorvane::app::realtime
