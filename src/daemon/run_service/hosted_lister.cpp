/*
 * Fetches the signed-in user's connections from the control service. request_connections sends one
 * authorised GET and returns whatever status came back. hosted_lister wraps it in a lister that
 * reads the stored session on the blocking executor, sends the request, refreshes the session and
 * resends once on 401, then decodes a 2xx body. Read, transport, status and decode failures each
 * become a util::Error with its own prefix.
 */
#include "daemon/run_service/hosted_lister.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "cloud_auth/session.hpp"
#include "control_plane/service.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

namespace zorvane::daemon::run_service {

using cloud_auth::HttpResponse;

async::Task<HttpResponse> request_connections(std::shared_ptr<cloud_auth::HttpClient> http,
                                              cloud_auth::HumanSession session) {
  cloud_auth::HttpRequest request;
  request.method = "GET";
  request.url = control_plane::service_route(session.origin, control_plane::kInstancesRoute);
  request.headers.push_back(cloud_auth::bearer(session.access_token));
  // Captures by reference: http and request live in this coroutine frame until the awaited attempt
  // finishes.
  auto sending = [&http, &request]() { return http->send(std::move(request)); };
  // attempt catches a util::Error thrown by the send and hands back its text through failure().
  async::Attempt<HttpResponse> sent = co_await async::attempt<util::Error>(sending);
  if (!sent) throw util::Error("failed to contact control service: " + sent.failure());
  co_return std::move(*sent);
}

ConnectionLister hosted_lister(daemon_api::paths::DaemonPaths paths, async::asio::any_io_executor blocking,
                               std::shared_ptr<cloud_auth::HttpClient> http,
                               std::shared_ptr<cloud_auth::CloudAuth> auth) {
  return [paths = std::move(paths), blocking, http,
          auth]() -> async::Task<std::optional<std::vector<control_plane::Connection>>> {
    auto read = [path = paths.auth()] {
      try {
        return cloud_auth::read_session(path);
      } catch (const util::Error& error) {
        throw util::Error(std::string("failed to read sign-in session: ") + error.what());
      }
    };
    // Reading the session file blocks, so it runs on the blocking executor. An empty result means
    // nobody is signed in.
    std::optional<cloud_auth::HumanSession> session = co_await async::run_blocking(blocking, read);
    if (!session) co_return std::nullopt;
    HttpResponse response = co_await request_connections(http, *session);
    // There is only one refresh and retry. A second 401 falls through to the status check below
    // and is reported as an error.
    if (response.status == 401) {
      cloud_auth::HumanSession renewed = co_await auth->refresh(blocking, paths.auth());
      response = co_await request_connections(http, std::move(renewed));
    }
    if (response.status < 200 || response.status > 299) {
      throw util::Error("control service returned " + cloud_auth::status_text(response.status) + ": " +
                        utf8::lossy(response.body));
    }
    try {
      // A body that does not decode is reported with the decoder's text under its own prefix.
      co_return control_plane::decode_connections(response.body);
    } catch (const json::DecodeError& error) {
      throw util::Error(std::string("invalid control service response: ") + error.what());
    }
  };
}

}  // namespace zorvane::daemon::run_service
