#pragma once

// The bodies of `login`, `connect` and `disconnect`: sign-in against the hosted service's
// identity provider, enrollment of this installation and its removal. Each runs on a runtime
// built for the one command; every failure is a util::Error with the text the person sees.

#include "async/asio.hpp"
#include "async/runtime.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/http.hpp"
#include "cloud_auth/session.hpp"
#include "daemon/control/config.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace zorvane::cli {

// The runtime one command runs its network work on; a failure to build it ends the process with
// "Error: {prefix}{system's text}".
std::unique_ptr<async::Runtime> start_command_runtime(const std::string& prefix);

// What the sign-in talks to; the executable's come from cloud_services().
struct CloudServices {
  std::shared_ptr<cloud_auth::HttpClient> http;
  std::string identity_origin;
  cloud_auth::Presenter present;
};

// net::perform with 5 s to connect and 30 s per request, verified TLS, no redirects, answers of
// 4 MiB at most; the provider's
// origin; present_authorization. Throws util::Error "failed to build cloud HTTP client: {}" or
// identity_origin's text.
CloudServices cloud_services(async::asio::any_io_executor blocking);

// Prints "Open {url} and confirm code {code}" and opens the URL with xdg-open when it is an
// http(s) URL and xdg-open is on PATH (one argument, no shell, never waited for). Cannot fail.
void present_authorization(const cloud_auth::AuthorizationPrompt& prompt);

// GET {origin}/v1/auth/config: the identity provider's client id. Throws util::Error
// "failed to load sign-in configuration: {}" or "invalid sign-in configuration: {}".
async::Task<std::string> fetch_workos_client_id(std::shared_ptr<cloud_auth::HttpClient> http, std::string origin);

// Signs in and stores the session under the session lock. The origin is normalised before
// anything else. Throws the sign-in's texts or "failed to save signed-in session: {}".
async::Task<cloud_auth::HumanSession> run_login(std::string origin, daemon_api::paths::DaemonPaths paths,
                                                async::asio::any_io_executor blocking, CloudServices services);

// Refuses a blank label, signs in (the session is not stored), enrolls with the user's token,
// writes control.json and makes sure a daemon runs. Throws util::Error: "connection label cannot
// be empty", the sign-in's texts, "failed to enroll installation: {}", "invalid enrollment
// response: {}", configure's texts, "connected, but failed to start the daemon: {}".
async::Task<daemon::control::ControlConfig> run_connect(std::string origin, std::string label,
                                                        daemon_api::paths::DaemonPaths paths,
                                                        async::asio::any_io_executor blocking, CloudServices services);

// DELETE {url}/v1/instances/{encoded id} with the installation token. Throws util::Error
// "failed to disconnect installation: {}".
async::Task<void> run_disconnect(std::shared_ptr<cloud_auth::HttpClient> http, daemon::control::ControlConfig config);

// The label `connect` sends: --name, else HOSTNAME, else COMPUTERNAME, else "Zorvane".
std::string connection_label(const std::optional<std::string>& name);

}  // namespace zorvane::cli
