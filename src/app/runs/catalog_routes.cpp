// The runs the daemon has registered, for the browser.

#include "app/runs/catalog_routes.hpp"

#include "app/daemon_link/requests.hpp"
#include "app/route/api_error.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"

#include <array>
#include <string>
#include <utility>

namespace zorvane::app::runs {

namespace {

using http::Exchange;
using http::Response;
using Row = route::Row<ContextRef>;

daemon_link::DaemonLink link_of(const Context& state) {
  return daemon_link::DaemonLink{state.daemon_paths, state.blocking, state.daemon_answer_limit};
}

// A failure to reach or understand the daemon, its text unchanged.
Response host_error(const std::string& message) { return route::api_error(http::Status::bad_gateway, message); }

async::Task<Response> list_runs_route(ContextRef state, Exchange&) {
  auto listing = daemon_link::list_runs(link_of(*state));
  auto listed = co_await async::attempt<error::Error>(std::move(listing));
  if (!listed) co_return host_error(listed.failure());
  auto build = [root = state->root, runs = std::move(*listed)]() mutable {
    return json::to_compact(daemon_link::run_entries(root, std::move(runs)));
  };
  std::string body = co_await async::run_blocking(state->blocking, std::move(build));
  co_return http::json_response(http::Status::ok, std::move(body));
}

async::Task<Response> stop_run_route(ContextRef state, Exchange& exchange) {
  auto stopping = daemon_link::stop_run(link_of(*state), std::string(exchange.param("id")));
  auto stopped = co_await async::attempt<error::Error>(std::move(stopping));
  if (!stopped) co_return host_error(stopped.failure());
  if (!*stopped) co_return route::api_error(http::Status::not_found, "run not found");
  state->events.send(AppEvent::RunsChanged);
  co_return Response(http::Status::no_content, 11);
}

constexpr std::array kCatalogRows = {
    Row{http::Method::get, "/api/runs", route::Access::Open, &list_runs_route},
    Row{http::Method::post, "/api/runs/{id}/stop", route::Access::Open, &stop_run_route},
};

}  // namespace

std::span<const route::Row<ContextRef>> catalog_routes() { return kCatalogRows; }

}  // namespace zorvane::app::runs
