/*
 * Builds the app's table of session routes, each row pairing an HTTP method and path pattern with
 * a handler, and starts the watch for children that end on their own. The replay control rows all
 * point at one template handler, `control`, which forwards to the session's replay child under a
 * child path fixed at compile time. The external rows forward either an empty child path or the
 * captured {*path}. Only the two external rows take requests from sandboxed replay pages.
 */
#include "app/previews/routes.hpp"

#include "app/previews/sessions.hpp"
#include "async/strand.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace zorvane::app::previews {

namespace {

using http::Exchange;
using http::Method;
using http::Response;
using Row = route::Row<SessionContext>;

// A route's fixed child path, as a template argument.
template <std::size_t N>
struct ChildPath {
  // Not explicit, so a string literal such as "replay/seek" converts to ChildPath when used as a
  // template argument; N counts the terminating NUL (12 for "replay/seek"), so `path` stays
  // NUL-terminated.
  constexpr ChildPath(const char (&text)[N]) { std::copy_n(text, N, path); }  // NOLINT: rows name it
  char path[N];
};

// Each distinct literal instantiates its own function, so a row can hold it as a plain function
// pointer with no captured state; control<""> passes an empty child path.
template <ChildPath path>
async::Task<Response> control(SessionContext context, Exchange& exchange) {
  return proxy_replay_path(std::move(context), path.path, exchange);
}

async::Task<Response> external_path(SessionContext context, Exchange& exchange) {
  // The {*path} capture from the row's pattern, copied into the string that proxy_replay_path
  // takes by value.
  return proxy_replay_path(std::move(context), std::string(exchange.param("path")), exchange);
}

constexpr auto kStreamed = http::Body::Streamed;
// A replay child's pages are served sandboxed (Origin "null"); they reach that child's own
// forwarded routes and nothing else.
constexpr auto kFromReplayPage = route::Origin::SandboxedReplay;

// Element type and count are deduced from the initializers; every row here is Access::Open.
constexpr std::array kSessionRows = {
    Row{Method::get, "/api/run", route::Access::Open, &run_handler},
    Row{Method::post, "/api/worlds/open", route::Access::Open, &open_world_handler},
    Row{Method::post, "/api/replays", route::Access::Open, &open_replay_handler},
    Row{Method::post, "/api/recordings/open", route::Access::Open, &open_recording_handler},
    Row{Method::get, "/api/sessions", route::Access::Open, &list_handler},
    Row{Method::delete_, "/api/sessions/{id}", route::Access::Open, &close_handler},
    Row{Method::get, "/sessions/{id}", route::Access::Open, &session_ui_handler},
    Row{Method::get, "/sessions/{id}/ui", route::Access::Open, &session_ui_handler},
    Row{Method::get, "/sessions/{id}/ui/{*path}", route::Access::Open, &session_ui_asset_handler},
    Row{Method::get, "/sessions/{id}/replay/info", route::Access::Open, &control<"replay/info">, kStreamed},
    Row{Method::get, "/sessions/{id}/replay/external-view", route::Access::Open, &replay_external_view_handler},
    Row{Method::get, "/sessions/{id}/replay/external", route::Access::Open, &control<"">, kStreamed, kFromReplayPage},
    Row{Method::get, "/sessions/{id}/replay/external/{*path}", route::Access::Open, &external_path, kStreamed,
        kFromReplayPage},
    Row{Method::get, "/sessions/{id}/replay/agent", route::Access::Open, &replay_agent_handler},
    Row{Method::get, "/sessions/{id}/replay/workspace", route::Access::Open, &replay_workspace_handler},
    Row{Method::get, "/sessions/{id}/replay/metadata", route::Access::Open, &replay_metadata_handler},
    Row{Method::post, "/sessions/{id}/replay/seek", route::Access::Open, &control<"replay/seek">, kStreamed},
    Row{Method::post, "/sessions/{id}/replay/speed", route::Access::Open, &control<"replay/speed">, kStreamed},
    Row{Method::post, "/sessions/{id}/replay/skip-idle", route::Access::Open, &control<"replay/skip-idle">, kStreamed},
    Row{Method::post, "/sessions/{id}/replay/play", route::Access::Open, &control<"replay/play">, kStreamed},
    Row{Method::post, "/sessions/{id}/replay/pause", route::Access::Open, &control<"replay/pause">, kStreamed},
    Row{Method::post, "/sessions/{id}/replay/play-range", route::Access::Open, &control<"replay/play-range">,
        kStreamed},
};

}  // namespace

// The span views a table with static storage, so it stays valid for the whole process.
std::span<const route::Row<SessionContext>> session_routes() { return kSessionRows; }

void spawn_session_end_watch(asio::any_io_executor loop, SessionContext context) {
  // Runs watch_ended with its default period on a new strand of `loop`, detached, so nothing waits
  // for it or sees how it ends.
  asio::co_spawn(async::new_strand(loop), watch_ended(std::move(context)), asio::detached);
}

}  // namespace zorvane::app::previews
