#pragma once

// The app's shared state: built once at start-up, then handed to every handler and background
// task behind a shared pointer (const: no member is replaced after start-up).
//
// The lock rule, as in the daemon (daemon/server/runtime_table.hpp): each registry of things that
// come and go (agent sessions, the UI bridge, previews and their child servers, the file service,
// the run routes) is one class that owns its entries behind one lock, changed only through its
// verbs, with its contract (what each verb does, what it returns, which texts a user sees) in its
// header; it is a member here behind a shared pointer. A verb takes the lock, makes its whole
// change and lets go without suspending: no lock is held across an await, the blocking pool, a
// fork, a process stop or a file sync. Processes and connections start outside the registry and
// are inserted afterwards; they are removed first and stopped afterwards. Handlers never lock two
// registries at once.
//
// Every member below is either a value set at start-up, or an owner that synchronises itself
// behind its own lock in that shape (the event bus, the sign-in progress, the HTTP client).

#include "app/access/policy.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "app/daemon_link/catalog_watch.hpp"
#include "app/daemon_link/link.hpp"
#include "app/events.hpp"
#include "app/fs/service.hpp"
#include "app/proxy/upstream_pool.hpp"
#include "app/resources/resolver.hpp"
#include "app/run_routes.hpp"
#include "app/sessions/registry.hpp"
#include "app/sign_in_progress.hpp"
#include "app/ui_bridge/bridge.hpp"
#include "async/asio.hpp"
#include "async/broadcast.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/http.hpp"
#include "daemon_api/client/async_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane::app {

namespace asio = boost::asio;

struct AppState {
  std::filesystem::path root;  // canonical
  std::string url;             // base URL for children (server_url)
  std::uint16_t port = 0;      // as bound
  bool loopback = false;       // is_loopback_bind_host of the configured host
  daemon_api::paths::DaemonPaths daemon_paths;
  std::string control_base_url;
  async::Broadcast<AppEvent> events{64};
  access::Policy access;
  // The blocking pool, for handlers' file and process work.
  asio::any_io_executor blocking;
  // Outgoing requests: no redirects, 5 s to connect, 30 s per request.
  std::shared_ptr<cloud_auth::HttpClient> http_client;
  std::string identity_origin;
  std::shared_ptr<cloud_auth::CloudAuth> cloud_auth;
  std::shared_ptr<SignInProgress> sign_in;
  // The agent sessions API: its registry, empty at start-up.
  std::shared_ptr<agent_sessions::AgentSessions> agent_sessions;
  // World, replay, recording and web-preview sessions (app/sessions/registry.hpp).
  std::shared_ptr<sessions::SessionRegistry> sessions;
  // The workspace file service over `root`; the file watcher's supervisor holds it weakly.
  std::shared_ptr<fs::FileService> files;
  // Agents and browsers of the UI bridge (made with `loopback`).
  std::shared_ptr<ui_bridge::UiBridge> ui_bridge;
  // What each workspace file is, remembered while it stays unchanged.
  std::shared_ptr<resources::ResourceResolver> resources = std::make_shared<resources::ResourceResolver>();
  // Kept connections to the servers that host routing reaches.
  std::shared_ptr<proxy::UpstreamPool> upstreams = std::make_shared<proxy::UpstreamPool>();
  // The run files of runs that host routing found, while the daemon's catalogue is watched.
  std::shared_ptr<RunRoutes> run_routes = std::make_shared<RunRoutes>();
  // How long a handler or the catalogue watch waits for the daemon's answer.
  std::chrono::steady_clock::duration daemon_answer_limit = daemon_api::client::kAnswerLimit;
  // The one publisher of runtime and run changes; a route that changed something asks it to look.
  std::shared_ptr<daemon_link::CatalogWatch> catalog;

  daemon_link::DaemonLink daemon_link() const { return {daemon_paths, blocking, daemon_answer_limit}; }
};

}  // namespace zorvane::app
