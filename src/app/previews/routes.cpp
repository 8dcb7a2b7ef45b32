#include "app/previews/routes.hpp"

#include "app/previews/sessions.hpp"
#include "async/strand.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace zorvane::app {

namespace {

using http::Exchange;
using http::Method;
using http::Response;
namespace s = previews;

s::SessionContext context(const AppStateRef& state) {
  return s::SessionContext{.root = state->root,
                           .blocking = state->blocking,
                           .registry = state->sessions,
                           .changed = [state] { state->events.send(AppEvent::SessionsChanged); },
                           // Kept connections to its server go with it.
                           .closed = [state](std::uint16_t port) { state->upstreams->forget(port); }};
}

template <async::Task<Response> (*F)(s::SessionContext, Exchange&)>
async::Task<Response> on_sessions(AppStateRef state, Exchange& exchange) {
  return F(context(state), exchange);
}

// A route's fixed child path, as a template argument.
template <std::size_t N>
struct ChildPath {
  constexpr ChildPath(const char (&text)[N]) { std::copy_n(text, N, path); }  // NOLINT: rows name it
  char path[N];
};

template <ChildPath path>
async::Task<Response> control(AppStateRef state, Exchange& exchange) {
  return s::proxy_replay_path(context(state), path.path, exchange);
}

async::Task<Response> external_path(AppStateRef state, Exchange& exchange) {
  return s::proxy_replay_path(context(state), std::string(exchange.param("path")), exchange);
}

constexpr auto kStreamed = http::Body::Streamed;

constexpr std::array kSessionRows = {
    RouteRow{Method::get, "/api/run", Access::Open, &on_sessions<s::run_handler>},
    RouteRow{Method::post, "/api/worlds/open", Access::Open, &on_sessions<s::open_world_handler>},
    RouteRow{Method::post, "/api/replays", Access::Open, &on_sessions<s::open_replay_handler>},
    RouteRow{Method::post, "/api/recordings/open", Access::Open, &on_sessions<s::open_recording_handler>},
    RouteRow{Method::get, "/api/sessions", Access::Open, &on_sessions<s::list_handler>},
    RouteRow{Method::delete_, "/api/sessions/{id}", Access::Open, &on_sessions<s::close_handler>},
    RouteRow{Method::get, "/sessions/{id}", Access::Open, &on_sessions<s::session_ui_handler>},
    RouteRow{Method::get, "/sessions/{id}/ui", Access::Open, &on_sessions<s::session_ui_handler>},
    RouteRow{Method::get, "/sessions/{id}/ui/{*path}", Access::Open, &on_sessions<s::session_ui_asset_handler>},
    RouteRow{Method::get, "/sessions/{id}/replay/info", Access::Open, &control<"replay/info">, kStreamed},
    RouteRow{Method::get, "/sessions/{id}/replay/external-view", Access::Open,
             &on_sessions<s::replay_external_view_handler>},
    RouteRow{Method::get, "/sessions/{id}/replay/external", Access::Open, &control<"">, kStreamed},
    RouteRow{Method::get, "/sessions/{id}/replay/external/{*path}", Access::Open, &external_path, kStreamed},
    RouteRow{Method::get, "/sessions/{id}/replay/agent", Access::Open, &on_sessions<s::replay_agent_handler>},
    RouteRow{Method::get, "/sessions/{id}/replay/workspace", Access::Open, &on_sessions<s::replay_workspace_handler>},
    RouteRow{Method::get, "/sessions/{id}/replay/metadata", Access::Open, &on_sessions<s::replay_metadata_handler>},
    RouteRow{Method::post, "/sessions/{id}/replay/seek", Access::Open, &control<"replay/seek">, kStreamed},
    RouteRow{Method::post, "/sessions/{id}/replay/speed", Access::Open, &control<"replay/speed">, kStreamed},
    RouteRow{Method::post, "/sessions/{id}/replay/skip-idle", Access::Open, &control<"replay/skip-idle">, kStreamed},
    RouteRow{Method::post, "/sessions/{id}/replay/play", Access::Open, &control<"replay/play">, kStreamed},
    RouteRow{Method::post, "/sessions/{id}/replay/pause", Access::Open, &control<"replay/pause">, kStreamed},
    RouteRow{Method::post, "/sessions/{id}/replay/play-range", Access::Open, &control<"replay/play-range">, kStreamed},
};

}  // namespace

std::span<const RouteRow> preview_session_routes() { return kSessionRows; }

void spawn_session_end_watch(asio::any_io_executor loop, std::shared_ptr<const AppState> state) {
  asio::co_spawn(async::new_strand(loop), s::watch_ended(context(state)), asio::detached);
}

async::Task<void> close_all_sessions(std::shared_ptr<const AppState> state) { co_await s::close_all(context(state)); }

}  // namespace zorvane::app
