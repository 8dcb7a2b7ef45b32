// The realtime event stream's route.

#include "app/realtime/routes.hpp"

#include "app/realtime/stream.hpp"
#include "http/websocket.hpp"

#include <array>

namespace zorvane::app {

namespace {

async::Task<http::Response> events_stream_route(AppStateRef state, http::Exchange& exchange) {
  co_return http::accept_websocket(exchange, [state](std::shared_ptr<http::WebSocket> socket) {
    return realtime::serve_events(realtime::websocket_page(std::move(socket)), state->events, state->files);
  });
}

constexpr std::array kLiveEventRows = {
    RouteRow{http::Method::get, "/api/events/stream", Access::Open, &events_stream_route},
};

}  // namespace

std::span<const RouteRow> live_event_routes() { return kLiveEventRows; }

}  // namespace zorvane::app
