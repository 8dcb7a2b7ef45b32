#include "app/serve.hpp"

#include "app/bind.hpp"
#include "app/contexts.hpp"
#include "app/daemon_link/catalog_watch.hpp"
#include "app/host_routing.hpp"
#include "app/open_browser.hpp"
#include "app/previews/routes.hpp"
#include "app/routes.hpp"
#include "app/screen.hpp"
#include "app/state.hpp"
#include "app/urls.hpp"
#include "app/workspace/supervisor.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/net_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "http/server.hpp"
#include "util/descriptor_limit.hpp"
#include "util/error.hpp"
#include "util/error_code.hpp"
#include "util/thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace zorvane::app {

namespace {

constexpr std::size_t kBlockingThreads = 16;

// No more loop threads than CPUs the process may run on, and at most four; blocking work (daemon
// calls, file reads, children) has its own pool. More threads than cores only hand requests'
// completions between threads (a request forwarded by host routing on two cores took half as much
// more CPU with four loop threads as with one or two). As many connection loops, one thread each:
// a browser's connection, and the daemon or child connections it opens, stay on one thread (a
// keystroke in a browser terminal made 12 thread switches in the app on the shared loop, 4 on a
// loop of its own).
std::size_t loop_threads() { return std::clamp<std::size_t>(util::usable_cpus(), 1, 4); }

void print_error_line(const std::string& text) {
  std::cerr << text;
  std::cerr.flush();
}

std::filesystem::path canonical_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) {
    throw util::Error(
        "app root '" + root.string() + "' is not accessible: " +
        util::io_error_from(boost::system::error_code(ec.value(), boost::system::system_category())).what());
  }
  return canonical;
}

// Ends the process on Ctrl-C, SIGTERM or SIGHUP with status 0, once every session's child (and
// every open under way) is stopped and its run finished; nothing else is told.
async::Task<void> end_on_interrupt(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<const AppState> state) {
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)number;
  co_await previews::close_all(previews_context(*state));
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

async::Task<void> serve_async(AppServerConfig config, std::size_t max_connections, async::ConnectionPlace place,
                              asio::any_io_executor blocking) {
  auto loop = co_await asio::this_coro::executor;
  // Named lambdas: g++ 12 can destroy a lambda written inside a co_await expression twice.
  auto find_root = [config] { return canonical_root(config.root); };
  std::filesystem::path root = co_await async::run_blocking(blocking, find_root);
  auto bind = [loop, config] {
    return std::make_shared<BoundListener>(bind_available(loop, config.host, config.port, print_error_line));
  };
  std::shared_ptr<BoundListener> listener = co_await async::run_blocking(blocking, bind);
  const std::uint16_t port = listener->port;

  daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::discover();
  auto ensure_daemon = [paths] { daemon_api::client::ensure(paths); };
  co_await async::run_blocking(blocking, ensure_daemon);

  // Throws "failed to build cloud HTTP client: {}".
  std::shared_ptr<cloud_auth::HttpClient> http_client = cloud_auth::net_http_client(blocking);
  const std::string identity = cloud_auth::identity_origin();
  auto state = std::make_shared<AppState>(AppState{
      .root = root,
      .url = server_url(config.host, port),
      .port = port,
      .loopback = is_loopback_bind_host(config.host),
      .daemon_paths = paths,
      .control_base_url = control_base_url(std::getenv("ZORVANE_CONTROL_URL"), config.default_control_origin),
      .access = access::Policy(config.host, access::machine_host_name()),
      .blocking = blocking,
      .http_client = http_client,
      .identity_origin = identity,
      .cloud_auth = std::make_shared<cloud_auth::CloudAuth>(http_client, identity),
      .sign_in = std::make_shared<account::SignInProgress>(),
      .previews = std::make_shared<previews::SessionRegistry>(),
      .files = std::make_shared<workspace::FileService>(root, blocking),
      .ui_bridge = std::make_shared<ui_bridge::UiBridge>(),
  });
  state->agent_sessions = agent_sessions::make_agent_sessions(
      root, paths, blocking, [events = state->events] { events.send(AppEvent::AgentSessionsChanged); });
  auto runs_seen = [routes = state->run_ports, pool = state->upstreams](daemon_link::RunsSeen news) {
    for (std::uint16_t forgotten : routes->seen(news)) pool->forget(forgotten);
  };
  state->catalog = daemon_link::spawn_catalog_watch(loop, state->daemon_link(), state->events, runs_seen);
  std::shared_ptr<const AppState> shared = state;
  workspace::spawn_supervisor(state->files, loop);
  previews::spawn_session_end_watch(loop, previews_context(*state));

  auto service = std::make_shared<http::Service>();
  service->max_connections = max_connections;
  service->place = std::move(place);
  service->log = [](const std::string& line) { print_error_line("zorvane app: " + line + "\n"); };
  service->router = build_router(shared);
  // The service outlives its screen: the server holds it until the process ends.
  service->screen =
      [shared, routes = &service->router](const http::Request& request) -> async::Task<std::optional<http::Response>> {
    co_return screen_request(*shared, *routes, request);
  };
  service->claim = [shared](const http::Request& request) { return host_routing(shared, request); };

  // Listening before the lines are printed, so an interrupt right after them ends with status 0.
  auto signals = std::make_shared<asio::signal_set>(loop, SIGINT, SIGTERM, SIGHUP);
  asio::co_spawn(loop, end_on_interrupt(signals, shared), asio::detached);

  const std::string display = display_url(config.host, port);
  if (!state->loopback) {
    std::string authority = config.host.find(':') != std::string::npos && !config.host.starts_with('[')
                                ? "[" + config.host + "]"
                                : config.host;
    print_error_line("Warning: anyone who can reach " + authority + ":" + std::to_string(port) +
                     " can read this workspace and run commands through the app\n");
  }
  print_error_line("Zorvane app: " + display + "\n");
  print_error_line("Root: " + root.string() + "\n");
  if (config.open) open_browser(display);

  try {
    co_await http::serve(std::move(listener->acceptor), service);
  } catch (const std::exception& error) {
    // Asio reports the listener's failure as std::system_error.
    throw util::Error(std::string("app server error: ") + error.what());
  }
}

}  // namespace

namespace {

// Every browser connection holds a descriptor: as many as the system allows, and a cap on
// connections well below that, so files, children and the daemon link still find descriptors.
std::size_t connection_cap() {
  const std::uint64_t descriptors = util::raise_descriptor_limit();
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 2, 16, http::kDefaultMaxConnections));
}

}  // namespace

std::optional<std::string> serve(const AppServerConfig& config) {
  try {
    const std::unique_ptr<async::Runtime> runtime =
        async::start_runtime(loop_threads(), kBlockingThreads, "failed to start async runtime: ", loop_threads());
    const std::size_t max_connections = connection_cap();
    async::ConnectionPlace place = [runtime = runtime.get()] { return runtime->connection_strand(); };
    runtime->block_on([config, max_connections, place](asio::any_io_executor blocking) {
      return serve_async(config, max_connections, place, blocking);
    });
  } catch (const std::exception& error) {
    // Every start-up step's failure, ours or the platform's, is the command's message.
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace zorvane::app
