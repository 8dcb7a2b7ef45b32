/*
 * Runs the network parts of login, connect and disconnect on an HttpClient and a blocking
 * executor. Every request goes through send_checked, which turns a transport failure or an error
 * status into a util::Error that starts with a prefix the caller picks. run_login and run_connect
 * both normalise the origin and fetch the identity provider's client id before authenticating.
 * Login then writes the session under a process lock. Connect uses the user's token only to
 * enroll, then writes the control configuration and starts the daemon. File and process work goes
 * through run_blocking on the blocking executor, so it does not hold up the async runtime.
 */
#include "cli/cloud_commands.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "cloud_auth/identity.hpp"
#include "cloud_auth/net_client.hpp"
#include "cloud_auth/session_lock.hpp"
#include "control_plane/service.hpp"
#include "control_plane/service_url.hpp"
#include "daemon_api/client/launcher.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/process.hpp"
#include "util/whitespace.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zorvane::cli {

namespace {

using cloud_auth::HttpClient;
using cloud_auth::HttpRequest;
using cloud_auth::HttpResponse;

// Sends; a transport failure or a 400-599 answer becomes "{prefix}: {description}".
async::Task<HttpResponse> send_checked(std::shared_ptr<HttpClient> http, HttpRequest request, std::string prefix) {
  // The lambda captures by reference, which holds because http and request live in this
  // coroutine's frame while attempt is awaited. attempt catches a util::Error thrown by send and
  // gives back its text as failure().
  auto sending = [&http, &request]() { return http->send(std::move(request)); };
  async::Attempt<HttpResponse> sent = co_await async::attempt<util::Error>(sending);
  // Transport failure: the caught error's text follows the prefix, for example "failed to
  // disconnect installation: " followed by the transport's message.
  if (!sent) throw util::Error(prefix + ": " + sent.failure());
  // When is_failure judges the delivered answer a failure, the message carries only the status
  // text, never the response body.
  if (cloud_auth::is_failure(*sent)) throw util::Error(prefix + ": " + cloud_auth::status_text(sent->status));
  co_return std::move(*sent);
}

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// An unset variable, or one that is not valid UTF-8, yields nullopt, so connection_label falls
// through to its next source.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::unique_ptr<async::Runtime> start_command_runtime(const std::string& prefix) {
  // The runtime is built with the fixed arguments 2 and 4 and the prefix for its error text.
  // or_exit ends the process instead of returning when building fails.
  return util::or_exit([&] { return async::start_runtime(2, 4, prefix); });
}

CloudServices cloud_services(async::asio::any_io_executor blocking) {
  // The blocking executor is moved into the HTTP client. identity_origin is evaluated on each
  // call, and present_authorization is the presenter the sign-in calls with its prompt.
  return CloudServices{cloud_auth::net_http_client(std::move(blocking)), cloud_auth::identity_origin(),
                       present_authorization};
}

void present_authorization(const cloud_auth::AuthorizationPrompt& prompt) {
  // The URL and code are printed and flushed before any opener is tried, so the person has them
  // even when no browser starts.
  std::cout << "Open " << prompt.verification_uri_complete << " and confirm code " << prompt.user_code << "\n";
  std::cout.flush();
  // Only a web address goes to the opener, and as one argument: a provider's answer never
  // reaches a shell or names a local file or program.
  if (!is_web_url(prompt.verification_uri_complete)) return;
  try {
    // Output is discarded, KillOnDrop::No is set and the child is detached, so the opener outlives
    // this Child and is never waited for.
    util::Child opener = util::Command("xdg-open")
                             .arg(prompt.verification_uri_complete)
                             .set_stdout(util::Stdio::null())
                             .set_stderr(util::Stdio::null())
                             .kill_on_drop(util::KillOnDrop::No)
                             .spawn();
    opener.detach();
  } catch (const util::Error&) {
    // No opener here: the printed line is enough.
  }
}

async::Task<std::string> fetch_workos_client_id(std::shared_ptr<HttpClient> http, std::string origin) {
  HttpRequest request{"GET", control_plane::service_route(origin, control_plane::kAuthConfigRoute), {}, {}};
  HttpResponse response =
      co_await send_checked(std::move(http), std::move(request), std::string("failed to load sign-in configuration"));
  try {
    co_return control_plane::decode_auth_config(response.body).workos_client_id;
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid sign-in configuration: ") + error.what());
  }
}

async::Task<cloud_auth::HumanSession> run_login(std::string origin, daemon_api::paths::DaemonPaths paths,
                                                async::asio::any_io_executor blocking, CloudServices services) {
  const std::string normalized = cloud_auth::normalize_origin(origin);
  // The same normalised origin feeds both the configuration fetch and authenticate, so both reach
  // the same service.
  const std::string client_id = co_await fetch_workos_client_id(services.http, normalized);
  cloud_auth::CloudAuth auth(services.http, services.identity_origin);
  cloud_auth::HumanSession session = co_await auth.authenticate(normalized, client_id, services.present);
  // Under the session lock, so a refresh running elsewhere cannot put the old session back.
  const std::filesystem::path path = paths.auth();
  // The lock lives in a local until the coroutine returns, so it spans the write below.
  cloud_auth::SessionLock lock = co_await cloud_auth::acquire_process_lock(blocking, path);
  // The lambda copies path and session, so it owns its data while it runs on the blocking
  // executor. A write failure gets the save prefix added.
  auto store = [path, session] {
    try {
      cloud_auth::write_session(path, session);
    } catch (const util::Error& error) {
      throw util::Error(std::string("failed to save signed-in session: ") + error.what());
    }
  };
  co_await async::run_blocking(blocking, std::move(store));
  co_return session;
}

async::Task<daemon::control::ControlConfig> run_connect(std::string origin, std::string label,
                                                        daemon_api::paths::DaemonPaths paths,
                                                        async::asio::any_io_executor blocking, CloudServices services) {
  const std::string normalized = cloud_auth::normalize_origin(origin);
  // Refused before signing in: an enrollment once accepted is never withdrawn.
  if (util::is_blank(label)) throw util::Error("connection label cannot be empty");
  const std::string client_id = co_await fetch_workos_client_id(services.http, normalized);
  cloud_auth::CloudAuth auth(services.http, services.identity_origin);
  // This session stays in memory only: unlike run_login, nothing is written to the auth path.
  const cloud_auth::HumanSession user = co_await auth.authenticate(normalized, client_id, services.present);

  // The POST carries the user's bearer token, and its JSON body is built from the label alone.
  HttpRequest enroll{"POST",
                     control_plane::service_route(normalized, control_plane::kInstancesRoute),
                     {cloud_auth::bearer(user.access_token), {"Content-Type", "application/json"}},
                     control_plane::encode_enrollment_request({label})};
  HttpResponse answer =
      co_await send_checked(services.http, std::move(enroll), std::string("failed to enroll installation"));
  control_plane::InstanceEnrollment enrollment;
  try {
    enrollment = control_plane::decode_enrollment(answer.body);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid enrollment response: ") + error.what());
  }
  // The captures are by value because configure runs on the blocking executor. The configuration
  // it writes, with the normalised origin, the enrollment's token and id, and the label, is what
  // run_connect returns.
  auto configure = [paths, normalized, enrollment, label]() {
    return daemon::control::configure(paths, normalized, enrollment.access_token, label, enrollment.instance_id);
  };
  daemon::control::ControlConfig written = co_await async::run_blocking(blocking, std::move(configure));
  // ensure's result is discarded. Only a thrown util::Error matters, and attempt catches it below.
  auto start_daemon = [paths]() { (void)daemon_api::client::ensure(paths); };
  async::Task<void> starting = async::run_blocking(blocking, std::move(start_daemon));
  const async::Attempt<void> started = co_await async::attempt<util::Error>(std::move(starting));
  // This point is reached only after control.json is written, so the message says the connection
  // itself succeeded.
  if (!started) throw util::Error("connected, but failed to start the daemon: " + started.failure());
  co_return written;
}

async::Task<void> run_disconnect(std::shared_ptr<HttpClient> http, daemon::control::ControlConfig config) {
  // Uses the installation token from the stored config, not a person's session. The connection id
  // goes through encode_path_segment before it becomes part of the route.
  HttpRequest removal{
      "DELETE",
      control_plane::instance_route(config.url, control_plane::encode_path_segment(config.connection_id)),
      {cloud_auth::bearer(config.token)},
      {}};
  // The response body is ignored; only a failure raised by send_checked matters.
  co_await send_checked(std::move(http), std::move(removal), std::string("failed to disconnect installation"));
}

// An explicit --name wins even when blank; run_connect refuses a blank label afterwards. An empty
// but set HOSTNAME is returned as is, because only unset or invalid values fall through.
std::string connection_label(const std::optional<std::string>& name) {
  if (name) return *name;
  if (std::optional<std::string> host = unicode_env("HOSTNAME")) return *host;
  if (std::optional<std::string> computer = unicode_env("COMPUTERNAME")) return *computer;
  return "Zorvane";
}

}  // namespace zorvane::cli
