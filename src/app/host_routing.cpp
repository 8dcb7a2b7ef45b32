#include "app/host_routing.hpp"

#include "app/api_error.hpp"
#include "app/daemon_link/link.hpp"
#include "app/proxy/forward.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "error/error.hpp"
#include "run/store.hpp"
#include "utf8/case.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::app {

namespace {

namespace protocol = daemon_api::protocol;

// The world port the run file names now; nothing when it names none or is gone.
std::optional<std::uint16_t> read_world_port(const std::string& run_file) {
  std::error_code ec;
  // A missing file would load as a fresh record.
  if (!std::filesystem::is_regular_file(run_file, ec)) return std::nullopt;
  try {
    run::ZorvaneRun run = run::load(run_file);
    return run.world ? run.world->port : std::nullopt;
  } catch (const std::exception&) {
    // Unreadable or not a run file (foreign code included): no target.
    return std::nullopt;
  }
}

// The run file of the registered run whose id, lower-cased, is the label, as the daemon lists it;
// nothing when it lists none (or cannot be asked).
async::Task<std::optional<std::string>> listed_run_file(std::shared_ptr<const AppState> state, std::string label) {
  auto listing = daemon_link::request(state->daemon_link(), protocol::method::ListRuns{}, daemon_link::Start::Never);
  async::Attempt<protocol::ListRunsResponse> listed = co_await async::attempt<error::Error>(std::move(listing));
  // No daemon, or no answer: no run is a target.
  if (!listed) co_return std::nullopt;
  for (const protocol::RunDescriptor& run : listed->runs) {
    if (utf8::full_lower(run.id) == label) co_return run.run_file;
  }
  co_return std::nullopt;
}

// The world port of the registered run whose id, lower-cased, is the label, read from its run file
// at every request; which file that is is remembered while the daemon's catalogue is unchanged.
async::Task<std::optional<std::uint16_t>> run_world_port(std::shared_ptr<const AppState> state, std::string label) {
  const RunRoutes::Found found = state->run_routes->find(label);
  std::optional<std::string> run_file;
  if (found.run) {
    run_file = found.run->run_file;
  } else {
    run_file = co_await listed_run_file(state, label);
  }
  if (!run_file || run_file->empty()) co_return std::nullopt;
  auto read = [file = *run_file] { return read_world_port(file); };
  std::optional<std::uint16_t> port = co_await async::run_blocking(state->blocking, std::move(read));
  RunRoutes::Run run{.run_file = std::move(*run_file), .port = port};
  if (std::optional<std::uint16_t> moved = state->run_routes->remember(label, std::move(run), found.generation)) {
    state->upstreams->forget(*moved);
  }
  co_return port;
}

std::string_view path_of(const http::Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> query_of(const http::Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

async::Task<http::Response> forward(ProxyTarget target, std::shared_ptr<proxy::UpstreamPool> pool,
                                    http::Exchange& exchange) {
  std::string_view path = path_of(exchange.request);
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  const std::optional<std::string_view> query = query_of(exchange.request);
  if (path.empty() && target.root_path) co_return redirect_to_root_path(*target.root_path, query);
  // The path goes on as received (the header reader admits no blank or line break in it).
  std::string upstream = "/" + std::string(path);
  if (query) upstream.append("?").append(*query);
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  proxy::Forward to{.port = target.port};
  to.pool = std::move(pool);
  co_return co_await proxy::forward_to_target(exchange, std::move(to), std::move(upstream));
}

// A labelled host that names nothing is still not the app's: its pages must not reach the API.
async::Task<http::Response> no_target(std::string label) {
  co_return api_error(http::Status::not_found, "no preview or run named " + label);
}

}  // namespace

http::Response redirect_to_root_path(const std::string& root_path, std::optional<std::string_view> query) {
  std::string location = "/" + root_path;
  if (query) location.append("?").append(*query);
  for (char c : location) {
    if (c == '\r' || c == '\n' || c == '\0') return http::Response(http::Status::bad_gateway, 11);
  }
  http::Response answer(http::Status::temporary_redirect, 11);
  answer.set(http::beast_http::field::location, location);
  return answer;
}

async::Task<std::optional<ProxyTarget>> subdomain_target(std::shared_ptr<const AppState> state, std::string label) {
  std::optional<ProxyTarget> target;
  if (std::optional<previews::PreviewSnapshot> session = state->sessions->snapshot(label)) {
    target = ProxyTarget{session->port, session->entry_path};
  } else if (std::optional<std::uint16_t> port = co_await run_world_port(state, label)) {
    target = ProxyTarget{*port, std::nullopt};
  }
  // Never the app itself, nor a port the system would choose.
  if (target && (target->port == 0 || target->port == state->port)) target.reset();
  co_return target;
}

async::Task<http::Handler> host_routing(std::shared_ptr<const AppState> state, const http::Request& request) {
  std::optional<std::string> label =
      state->access.subdomain_label(http::header_value(request, http::beast_http::field::host));
  if (!label) co_return http::Handler();
  std::optional<ProxyTarget> target = co_await subdomain_target(state, *label);
  if (!target) {
    co_return [label = *label](http::Exchange&) { return no_target(label); };
  }
  co_return [target = *target, pool = state->upstreams](http::Exchange& exchange) -> async::Task<http::Response> {
    return forward(target, pool, exchange);
  };
}

}  // namespace zorvane::app
