#pragma once

// The HTTP client the executable uses: net::perform on the blocking pool, verified TLS, no
// redirects (a bearer token never goes anywhere else), http allowed (only loopback origins pass
// the origin checks), and SSL_CERT_FILE as the trusted roots when it is set.

#include "cloud_auth/http.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace zorvane::cloud_auth {

struct HttpTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds whole{30000};
};

// Throws util::Error "failed to build cloud HTTP client: {}" when it cannot be made.
std::shared_ptr<HttpClient> curl_http_client(async::asio::any_io_executor blocking, HttpTimeouts timeouts = {});

}  // namespace zorvane::cloud_auth
