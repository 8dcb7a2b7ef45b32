// The runs the daemon has registered, for the browser. A handler that changed something asks the
// catalogue watch to look at once: the watch alone tells the pages, once.

#include "app/runs/catalog_routes.hpp"

#include "app/daemon_link/catalog_watch.hpp"
#include "app/daemon_link/link.hpp"
#include "app/route/api_error.hpp"
#include "app/runs/run_list.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"

#include <array>
#include <string>
#include <utility>

namespace zorvane::app::runs {

namespace {

namespace protocol = daemon_api::protocol;
using http::Exchange;
using http::Response;
using Row = route::Row<ContextRef>;

// A wrong answer kind to `stop`.
constexpr std::string_view kInvalidRunStop = "daemon returned an invalid run stop response";

// A failure to reach or understand the daemon, its text unchanged.
Response host_error(const std::string& message) { return route::api_error(http::Status::bad_gateway, message); }

async::Task<Response> list_runs_route(ContextRef state, Exchange&) {
  auto listing = daemon_link::request(state->daemon, protocol::method::ListRuns{});
  auto listed = co_await async::attempt<error::Error>(std::move(listing));
  if (!listed) co_return host_error(listed.failure());
  auto build = [root = state->root, runs = std::move(*listed)]() mutable {
    return json::to_compact(run_entries(root, std::move(runs)));
  };
  std::string body = co_await async::run_blocking(state->blocking, std::move(build));
  co_return http::json_response(http::Status::ok, std::move(body));
}

async::Task<Response> stop_run_route(ContextRef state, Exchange& exchange) {
  protocol::StopRequest request{protocol::StopRun{std::string(exchange.param("id"))}};
  auto stopping = daemon_link::request(state->daemon, std::move(request), daemon_link::Start::IfNone, kInvalidRunStop);
  auto stopped = co_await async::attempt<error::Error>(std::move(stopping));
  if (!stopped) co_return host_error(stopped.failure());
  if (!stopped->stopped) co_return route::api_error(http::Status::not_found, "run not found");
  daemon_link::look_now(state->catalog);
  co_return Response(http::Status::no_content, 11);
}

constexpr std::array kCatalogRows = {
    Row{http::Method::get, "/api/runs", route::Access::Open, &list_runs_route},
    Row{http::Method::post, "/api/runs/{id}/stop", route::Access::Open, &stop_run_route},
};

}  // namespace

std::span<const route::Row<ContextRef>> catalog_routes() { return kCatalogRows; }

}  // namespace zorvane::app::runs
