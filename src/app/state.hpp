#pragma once

// The app's shared state: built once at start-up, then handed to every handler and background
// task behind a shared pointer. Nothing here is replaced after start-up; members that change
// synchronise themselves.

#include "app/access/policy.hpp"
#include "app/sign_in_progress.hpp"
#include "async/asio.hpp"
#include "async/broadcast.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/http.hpp"
#include "daemon/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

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
  daemon::paths::DaemonPaths daemon_paths;
  std::string control_base_url;
  // "runtime.changed", "runs.changed", "agent-sessions.changed", "sessions.changed".
  async::Broadcast<std::string_view> events{64};
  access::Policy access;
  // The blocking pool, for handlers' file and process work.
  asio::any_io_executor blocking;
  // Outgoing requests: no redirects, 5 s to connect, 30 s per request.
  std::shared_ptr<cloud_auth::HttpClient> http_client;
  std::string identity_origin;
  std::shared_ptr<cloud_auth::CloudAuth> cloud_auth;
  std::shared_ptr<SignInProgress> sign_in;
};

}  // namespace zorvane::app
