// The realtime event stream's route.

#include "app/realtime/routes.hpp"

#include "app/realtime/stream.hpp"
#include "http/websocket.hpp"

#include <array>

namespace zorvane::app::realtime {

namespace {

using Row = route::Row<ContextRef>;

// Returns accept_websocket's answer, either the switch to the WebSocket or its refusal. Page
// messages on the accepted socket are capped at kPageMessageLimit.
async::Task<http::Response> events_stream_route(ContextRef state, http::Exchange& exchange) {
  co_return http::accept_websocket(
      exchange,
      [state](std::shared_ptr<http::WebSocket> socket) {
        // The shared context is captured, so the bus and the file service stay alive for the
        // stream's whole life.
        return realtime::serve_events(realtime::websocket_page(std::move(socket)), state->events, state->files);
      },
      realtime::kPageMessageLimit);
}

constexpr std::array kLiveEventRows = {
    Row{http::Method::get, "/api/events/stream", route::Access::Open, &events_stream_route},
};

}  // namespace

std::span<const route::Row<ContextRef>> routes() { return kLiveEventRows; }

}  // namespace zorvane::app::realtime
