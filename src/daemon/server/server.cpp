#include "daemon/server/server.hpp"

#include "async/blocking.hpp"
#include "cloud_auth/net_client.hpp"
#include "daemon/control/link.hpp"
#include "daemon/run_service/hosted_lister.hpp"
#include "daemon/server/control_host.hpp"
#include "daemon/server/daemon_metadata.hpp"
#include "daemon/server/main_loop.hpp"
#include "daemon/server/public_socket.hpp"
#include "daemon/server/restore.hpp"
#include "daemon_api/client/replacement_marker.hpp"
#include "persistence/state_file.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/home_dir.hpp"
#include "util/uuid.hpp"

#include <cstdio>

namespace zorvane::daemon::server {

namespace {

// Runs f, turning a util::Error into one whose text starts with `prefix`.
template <class F>
auto prefixed(const char* prefix, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const util::Error& error) {
    throw util::Error(std::string(prefix) + error.what());
  }
}

// A daemon being replaced lets go of its socket for a moment; one started by hand then would take
// the socket and leave the running terminals out of reach. Wait until the replacement owns it
// (binding then finds it live) or the marker goes stale.
async::Task<void> wait_for_replacement(const daemon_api::paths::DaemonPaths& paths) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (daemon_api::client::replacement_in_progress(paths)) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Temporaries of the daemon's state files left by a daemon that was killed while writing. Only
// those older than this start are taken: a newer one belongs to a write under way.
async::Task<void> remove_stale_temporaries(SharedState state, std::filesystem::file_time_type started) {
  auto remove = [paths = state->paths, started] {
    for (const std::filesystem::path& file : {paths.catalog(), paths.runs(), paths.agents(), paths.metadata()}) {
      util::remove_stale_temporaries(file, started);
    }
  };
  co_await async::run_blocking(state->blocking, std::move(remove));
}

class PlainStartup final : public StartupSource {
 public:
  async::Task<InitialRuntimes> load(const daemon_api::paths::DaemonPaths& paths,
                                    terminal::TerminalEventSender) override {
    co_await wait_for_replacement(paths);
    InitialRuntimes initial;
    initial.catalog = prefixed("failed to load runtime catalog: ", [&] {
      return persistence::read_json<catalog::RuntimeCatalog>(paths.catalog()).value_or(catalog::RuntimeCatalog{});
    });
    co_return initial;
  }
  async::Task<void> activate(SharedState state) override {
    co_await remove_stale_temporaries(state, started_);
    co_await restore_runtimes(std::move(state));
  }

 private:
  const std::filesystem::file_time_type started_ = std::filesystem::file_time_type::clock::now();
};

// Terminals that had ended before the daemon stopped are not brought back.
void drop_ended_terminals(catalog::RuntimeCatalog& catalog) {
  catalog.normalize_order();
  for (const daemon_api::protocol::RuntimeDescriptor& descriptor : catalog.list()) {
    const bool ended = descriptor.state == vocabulary::RuntimeState::Stopping ||
                       descriptor.state == vocabulary::RuntimeState::Exited ||
                       descriptor.state == vocabulary::RuntimeState::Failed;
    if (descriptor.kind == vocabulary::RuntimeKind::Terminal && ended) catalog.remove(descriptor.runtime_id);
  }
}

// The hosted service's list of this user's machines, refreshing the session once on a 401.
run_service::ConnectionLister remote_lister(const daemon_api::paths::DaemonPaths& paths,
                                            boost::asio::any_io_executor blocking) {
  try {
    auto http = cloud_auth::net_http_client(blocking, {std::chrono::seconds(5), std::chrono::seconds(20)});
    auto auth = std::make_shared<cloud_auth::CloudAuth>(http, cloud_auth::identity_origin());
    return run_service::hosted_lister(paths, blocking, http, auth);
  } catch (const util::Error& error) {
    std::fprintf(stderr, "zorvane host: failed to initialize remote catalog sync: %s\n", error.what());
    return run_service::offline_lister(paths);
  }
}

}  // namespace

std::unique_ptr<StartupSource> plain_startup() { return std::make_unique<PlainStartup>(); }

async::Task<void> run_server(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking,
                             std::unique_ptr<StartupSource> source) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;

  prefixed("failed to prepare daemon paths: ", [&] { paths.prepare(); });
  terminal::TerminalEventSender events;
  InitialRuntimes initial = co_await source->load(paths, events);
  drop_ended_terminals(initial.catalog);
  initial.catalog.bound_titles();

  std::shared_ptr<daemon_api::socket::OwnedSocket> public_socket =
      prefixed("failed to bind daemon socket: ", [&] { return bind_public_socket(executor, paths); });
  std::string daemon_id = util::new_uuid();
  AgentRegistry agents = prefixed("failed to load agent runtime registry: ", [&] {
    return persistence::read_json<AgentRegistry>(paths.agents()).value_or(AgentRegistry{});
  });

  const std::filesystem::path default_run_dir = util::zorvane_home_dir() / "runs";
  prefixed("failed to create default run directory: ", [&] { util::create_dir_all(default_run_dir); });
  // Opening scans the default run root: off the event loop.
  auto open_runs = [paths, default_run_dir, blocking]() -> std::shared_ptr<run_service::RunService> {
    return run_service::RunService::open(paths, default_run_dir, blocking);
  };
  std::shared_ptr<run_service::RunService> runs = co_await async::run_blocking(blocking, std::move(open_runs));
  write_daemon_metadata(paths, current_metadata(daemon_id));

  RuntimeTable::Contents runtimes{std::move(initial.catalog), std::move(initial.terminals), std::move(agents), {}};
  auto state = std::make_shared<DaemonState>(paths, std::move(daemon_id), runs, events, blocking, std::move(runtimes));
  {
    auto guard = co_await state->public_socket.write();
    *guard = std::move(public_socket);
  }
  runs->spawn_remote_catalog(executor, remote_lister(paths, blocking));

  co_await source->activate(state);
  control::spawn(executor, control_host(state));
  co_await run_main_loop(std::move(state));
}

async::Task<void> run_server(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking) {
  co_await run_server(std::move(paths), std::move(blocking), plain_startup());
}

}  // namespace zorvane::daemon::server
