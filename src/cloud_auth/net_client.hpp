#pragma once

// The HTTP client the executable uses: net::perform on the blocking pool, verified TLS, no
// redirects (a bearer token never goes anywhere else), http allowed (only loopback origins pass
// the origin checks), SSL_CERT_FILE as the trusted roots when it is set, and answers of
// kMaxAnswerBody at most: a larger one fails as soon as it is announced or read, so a hostile or
// broken service cannot fill the memory of the daemon or the web app.

#include "cloud_auth/http.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace zorvane::cloud_auth {

inline constexpr std::uint64_t kMaxAnswerBody = 4 * 1024 * 1024;

struct HttpTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds whole{30000};
};

// Throws util::Error "failed to build cloud HTTP client: {}" when it cannot be made.
std::shared_ptr<HttpClient> net_http_client(async::asio::any_io_executor blocking, HttpTimeouts timeouts = {});

}  // namespace zorvane::cloud_auth
