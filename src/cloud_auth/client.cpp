/*
 * Drives the provider's device-authorization sign-in and the refresh of a stored session over an
 * HttpClient. Every request is a form-encoded POST built by form_post and sent through exchange,
 * which turns transport failures into prefixed util::Error texts; success bodies are decoded by
 * decode_or and failure bodies by workos_error or the poll's own mapping. Polling reads time and
 * sleeps only through the injected PollClock. refresh is serialised by a one-permit semaphore
 * shared by copies of the client and by a session file lock, taken in that order.
 */
#include "cloud_auth/client.hpp"

#include "async/attempt.hpp"
#include "async/sleep.hpp"
#include "cloud_auth/session_lock.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <limits>

namespace zorvane::cloud_auth {

namespace {

namespace asio = async::asio;

constexpr std::string_view kProviderOrigin = "https://api.workos.com";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The standard device-code grant type sent on every poll request.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The production clock: real steady time and a real asynchronous sleep.
class SteadyPollClock final : public PollClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  async::Task<void> sleep(Clock::duration delay) override { co_await async::sleep_for(delay); }
};

// Seconds as a steady-clock duration, saturating far beyond any sign-in's life.
PollClock::Clock::duration seconds(std::uint64_t count) {
  // 100 years in seconds, about 3.15e9, fits a signed 64-bit count and keeps deadline arithmetic
  // on the steady clock from overflowing; a provider expiry of 2^64-1 becomes this cap.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(count, kCap)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compared against max - b first so the sum can never wrap; it sticks at the maximum instead.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

HttpRequest form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", std::string(kFormType));
  request.body = form(pairs);
  return request;
}

// Sends; a transport failure becomes "{prefix}: {description}".
async::Task<HttpResponse> exchange(std::shared_ptr<HttpClient> http, HttpRequest request, std::string prefix) {
  // Captures by reference and moves the request only when attempt invokes it, once.
  auto sending = [&http, &request]() { return http->send(std::move(request)); };
  // attempt catches util::Error only, so any other exception from send passes through unprefixed.
  async::Attempt<HttpResponse> sent = co_await async::attempt<util::Error>(sending);
  if (!sent) throw util::Error(prefix + ": " + sent.failure());
  co_return std::move(*sent);
}

template <class T>
T decode_or(const HttpResponse& response, std::string_view prefix) {
  try {
    return json::decode<T>(response.body);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string(prefix) + ": " + error.what());
  }
}

}  // namespace

std::string identity_origin() {
  // The environment variable replaces the provider origin; an empty value fails the https check
  // and throws.
  const char* seam = std::getenv("ZORVANE_TEST_IDENTITY_ORIGIN");
  if (!seam) return std::string(kProviderOrigin);
  std::string origin(seam);
  if (!origin.starts_with("https://")) throw util::Error("ZORVANE_TEST_IDENTITY_ORIGIN must be an https origin");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::shared_ptr<PollClock> steady_poll_clock() { return std::make_shared<SteadyPollClock>(); }

std::string workos_error(const HttpResponse& response, std::string_view action) {
  try {
    return json::decode<WorkosError>(response.body).safe_message("failed to " + std::string(action));
  } catch (const json::DecodeError&) {
    return "failed to " + std::string(action) + ": HTTP " + std::to_string(response.status);
  }
}

// Both endpoint URLs are fixed at construction by appending paths to the origin, so the origin
// must carry no trailing slash; the semaphore holds one permit, letting one refresh per client run
// at a time.
CloudAuth::CloudAuth(std::shared_ptr<HttpClient> http, std::string provider_origin, std::shared_ptr<PollClock> clock)
    : device_url_(provider_origin + "/user_management/authorize/device"),
      token_url_(provider_origin + "/user_management/authenticate"),
      http_(std::move(http)),
      clock_(std::move(clock)),
      refresh_permit_(std::make_shared<async::Semaphore>(1)) {}

async::Task<HumanSession> CloudAuth::authenticate(std::string origin, std::string client_id, Presenter present) {
  auto [prompt, pending] = co_await start(client_id);
  // The prompt is shown after the device code is issued and before polling begins, so the person
  // sees the code while the poll waits.
  present(prompt);
  co_return co_await complete(std::move(origin), std::move(client_id), std::move(pending));
}

async::Task<std::pair<AuthorizationPrompt, PendingAuthorization>> CloudAuth::start(std::string client_id) {
  // Trims the client ID and throws before any request when it is blank.
  const std::string id = required(client_id, "WorkOS client ID");
  co_return prompt_for(co_await start_device_authorization(id));
}

async::Task<DeviceAuthorization> CloudAuth::start_device_authorization(std::string client_id) {
  HttpRequest request = form_post(device_url_, {{"client_id", client_id}});
  HttpResponse response = co_await exchange(http_, std::move(request), std::string("failed to start WorkOS sign-in"));
  // A non-2xx answer is turned into the provider's message before decoding, so only success bodies
  // reach decode_or.
  if (!is_success(response)) throw util::Error(workos_error(response, "start WorkOS sign-in"));
  co_return decode_or<DeviceAuthorization>(response, "invalid WorkOS device authorization");
}

async::Task<HumanSession> CloudAuth::complete(std::string origin, std::string client_id, PendingAuthorization pending) {
  // Normalising and checking the ID come before polling, so a bad origin or ID ends the flow
  // without any token request.
  std::string normalized = normalize_origin(origin);
  std::string id = required(client_id, "WorkOS client ID");
  TokenResponse tokens =
      co_await poll_device_token(id, pending.device_code, pending.expires_in_seconds, pending.interval_seconds);
  co_return session_from_tokens(std::move(normalized), std::move(id), std::move(tokens));
}

async::Task<TokenResponse> CloudAuth::poll_device_token(std::string client_id, std::string device_code,
                                                        std::uint64_t expires_in_seconds,
                                                        std::uint64_t interval_seconds) {
  const PollClock::Clock::time_point deadline = clock_->now() + seconds(expires_in_seconds);
  // A zero interval is raised to 1 s so the poll never spins without waiting.
  std::uint64_t interval = std::max<std::uint64_t>(interval_seconds, 1);
  for (;;) {
    // Checked before each request, so once a sleep reaches the deadline no further token request
    // is sent.
    if (clock_->now() >= deadline) throw util::Error("WorkOS sign-in expired");
    HttpRequest request =
        form_post(token_url_,
                  {{"client_id", client_id}, {"grant_type", std::string(kDeviceGrant)}, {"device_code", device_code}});
    HttpResponse response =
        co_await exchange(http_, std::move(request), std::string("failed while waiting for WorkOS sign-in"));
    if (is_success(response)) co_return decode_or<TokenResponse>(response, "invalid WorkOS sign-in response");
    WorkosError error;
    try {
      error = json::decode<WorkosError>(response.body);
    } catch (const json::DecodeError&) {
      // A body that is not a provider error is treated as an error whose code is the status text;
      // it then reaches the last branch, giving e.g. "WorkOS sign-in failed: 502 Bad Gateway".
      error = WorkosError{status_text(response.status), std::nullopt, std::nullopt};
    }
    if (error.error == "authorization_pending") {
      co_await clock_->sleep(seconds(interval));
    } else if (error.error == "slow_down") {
      // The raised interval is kept for every later wait: 5 s becomes 10 s, and a second slow_down
      // makes it 15 s.
      interval = saturating_add(interval, 5);
      co_await clock_->sleep(seconds(interval));
    } else if (error.error == "access_denied") {
      throw util::Error("WorkOS sign-in was denied");
    } else if (error.error == "expired_token") {
      throw util::Error("WorkOS sign-in expired");
    } else {
      throw util::Error(error.safe_message("WorkOS sign-in failed"));
    }
  }
}

async::Task<HumanSession> CloudAuth::refresh(asio::any_io_executor blocking, std::filesystem::path session_path) {
  // Lock order: this client's permit, then the file lock; released in reverse.
  std::shared_ptr<async::Semaphore> permits = refresh_permit_;
  // The permit comes before the file lock, so concurrent refreshes on one client queue in memory
  // rather than all waiting on the file.
  async::Semaphore::Permit permit = co_await permits->acquire();
  SessionLock lock = co_await acquire_process_lock(blocking, session_path);

  std::optional<HumanSession> stored;
  try {
    stored = read_session(session_path);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to read signed-in session: ") + error.what());
  }
  // A missing session file yields no session, which is reported as not signed in.
  if (!stored) throw util::Error("not signed in");

  HttpRequest request = form_post(
      token_url_,
      {{"client_id", stored->client_id}, {"grant_type", "refresh_token"}, {"refresh_token", stored->refresh_token}});
  HttpResponse response = co_await exchange(http_, std::move(request), std::string("failed to refresh WorkOS session"));
  if (!is_success(response)) throw util::Error(workos_error(response, "refresh WorkOS session"));
  TokenResponse tokens = decode_or<TokenResponse>(response, "invalid WorkOS authentication response");

  // The stored origin and client ID are carried over unchanged; only the tokens and user fields
  // come from the answer.
  HumanSession renewed = session_from_tokens(stored->origin, stored->client_id, std::move(tokens));
  if (!renewed.user_name) renewed.user_name = stored->user_name;
  if (!renewed.user_picture_url) renewed.user_picture_url = stored->user_picture_url;
  try {
    // Written while both the permit and the lock are still held, so no other refresh or sign-in
    // can interleave between the read and the write.
    write_session(session_path, renewed);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to save refreshed session: ") + error.what());
  }
  co_return renewed;
}

}  // namespace zorvane::cloud_auth
