#pragma once

// What the account's routes use of the app: the signed-in person's file, the hosted services and
// the progress of a sign-in started from the browser.

#include "app/account/sign_in_progress.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/http.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace zorvane::app::account {

struct Context {
  // auth.json is the daemon's.
  daemon_api::paths::DaemonPaths daemon_paths;
  // The blocking pool.
  boost::asio::any_io_executor blocking;
  std::string control_base_url;
  // Outgoing requests: no redirects, 5 s to connect, 30 s per request.
  std::shared_ptr<cloud_auth::HttpClient> http_client;
  std::string identity_origin;
  std::shared_ptr<cloud_auth::CloudAuth> cloud_auth;
  std::shared_ptr<SignInProgress> sign_in;
};
using ContextRef = std::shared_ptr<const Context>;

}  // namespace zorvane::app::account
