#pragma once

// The remote catalogue's look at the hosted service: the signed-in user's connections, with one
// session refresh and one retry when the stored access token is refused (401).

#include "cloud_auth/client.hpp"
#include "cloud_auth/http.hpp"
#include "daemon/run_service/remote_catalog.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace zorvane::daemon::run_service {

// GET {origin}/v1/instances with the session's access token; any answer. Throws util::Error
// "failed to contact control service: {}".
async::Task<cloud_auth::HttpResponse> request_connections(std::shared_ptr<cloud_auth::HttpClient> http,
                                                          cloud_auth::HumanSession session);

// Nothing when nobody is signed in, else the listed connections. Throws util::Error:
// "failed to read sign-in session: {}", request_connections' text, the refresh's texts,
// "control service returned {status}: {body}", "invalid control service response: {}".
ConnectionLister hosted_lister(daemon_api::paths::DaemonPaths paths, async::asio::any_io_executor blocking,
                               std::shared_ptr<cloud_auth::HttpClient> http,
                               std::shared_ptr<cloud_auth::CloudAuth> auth);

}  // namespace zorvane::daemon::run_service
