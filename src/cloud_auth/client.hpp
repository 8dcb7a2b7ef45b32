#pragma once

// The identity provider's client: the device-authorization sign-in (start, show the code, poll
// until the person decides) and the refresh of a stored session under the session lock. Every
// failure is a util::Error whose text the person sees; no text ever carries a token.

#include "async/asio.hpp"
#include "async/notify.hpp"
#include "cloud_auth/http.hpp"
#include "cloud_auth/identity.hpp"
#include "cloud_auth/session.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zorvane::cloud_auth {

// The identity provider's API origin: ZORVANE_TEST_IDENTITY_ORIGIN when set (tests reach a
// stand-in over TLS with it), else the provider's own. Throws util::Error
// "ZORVANE_TEST_IDENTITY_ORIGIN must be an https origin" for anything but https.
std::string identity_origin();

// What the poll waits with; tests pass a clock whose sleeps only move its own time.
class PollClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PollClock() = default;
  virtual Clock::time_point now() = 0;
  virtual async::Task<void> sleep(Clock::duration delay) = 0;
};
std::shared_ptr<PollClock> steady_poll_clock();

using Presenter = std::function<void(const AuthorizationPrompt&)>;

class CloudAuth {
 public:
  CloudAuth(std::shared_ptr<HttpClient> http, std::string provider_origin,
            std::shared_ptr<PollClock> clock = steady_poll_clock());

  // start, then `present` once, then complete.
  async::Task<HumanSession> authenticate(std::string origin, std::string client_id, Presenter present);

  // Throws "WorkOS client ID is required" before any request, "failed to start WorkOS sign-in: {}",
  // the provider's message, or "invalid WorkOS device authorization: {}".
  async::Task<std::pair<AuthorizationPrompt, PendingAuthorization>> start(std::string client_id);

  // Normalises the origin first (its texts end the flow before any token request), then polls.
  async::Task<HumanSession> complete(std::string origin, std::string client_id, PendingAuthorization pending);

  async::Task<DeviceAuthorization> start_device_authorization(std::string client_id);

  // Polls the token endpoint from now until the deadline: "authorization_pending" waits the
  // interval, "slow_down" raises it by 5 s for good. Throws "WorkOS sign-in expired",
  // "WorkOS sign-in was denied", "failed while waiting for WorkOS sign-in: {}",
  // "invalid WorkOS sign-in response: {}" or the provider's message.
  async::Task<TokenResponse> poll_device_token(std::string client_id, std::string device_code,
                                               std::uint64_t expires_in_seconds, std::uint64_t interval_seconds);

  // Renews the session at `session_path` with its refresh token, holding this client's refresh
  // permit and then the session lock (taken on `blocking`) from reading the file to writing the
  // new one, so a sign-in or sign-out waits for it and wins. Keeps the stored name and picture
  // when the answer has none. Throws "not signed in", "failed to read signed-in session: {}",
  // "failed to refresh WorkOS session: {}", "invalid WorkOS authentication response: {}",
  // the provider's message, "failed to save refreshed session: {}", or the lock's texts.
  async::Task<HumanSession> refresh(async::asio::any_io_executor blocking, std::filesystem::path session_path);

  const std::string& token_url() const { return token_url_; }
  const std::string& device_authorization_url() const { return device_url_; }

 private:
  std::string device_url_;
  std::string token_url_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<PollClock> clock_;
  std::shared_ptr<async::Semaphore> refresh_permit_;
};

// The message for a failed answer: the provider's error body's safe_message with the fallback
// "failed to {action}", or "failed to {action}: HTTP {status}" when the body is no such error.
std::string workos_error(const HttpResponse& response, std::string_view action);

}  // namespace zorvane::cloud_auth
