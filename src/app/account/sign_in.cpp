/*
 * Runs a browser-started sign-in against the hosted identity service. login_handler refuses when
 * auth.json already holds a session and returns the pending prompt if one exists. Otherwise it
 * fetches the client id, starts the authorization, records it in SignInProgress under a new
 * generation and detaches poll_sign_in. The poll completes the authorization, stores the session
 * under the process lock and finishes its generation; after a sign-out, the poll's clock and the
 * store each see their generation is no longer current. session_handler reports the file or the
 * progress, and logout_handler deletes the file under the same lock.
 */
#include "app/account/sign_in.hpp"

#include "app/account/auth_file.hpp"
#include "app/route/api_error.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/session.hpp"
#include "cloud_auth/session_lock.hpp"
#include "control_plane/service.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::app::account {

namespace {

namespace asio = boost::asio;
using State = ContextRef;
using Row = route::Row<ContextRef>;

// Dumps ordered_json, so keys go out in the order session_handler inserts them.
http::Response json_answer(http::Status status, const nlohmann::ordered_json& value) {
  return http::json_response(status, value.dump());
}

nlohmann::ordered_json prompt_value(const cloud_auth::AuthorizationPrompt& prompt) { return json::to_value(prompt); }

// The poll's clock: a sign-out since the task started ends the task at its next wait.
class CancellableClock : public cloud_auth::PollClock {
 public:
  // Binds the clock to one sign-in generation; the progress object is the same one logout_handler
  // signs out.
  CancellableClock(std::shared_ptr<SignInProgress> progress, std::uint64_t generation)
      : progress_(std::move(progress)), generation_(generation) {}
  Clock::time_point now() override { return Clock::now(); }
  // The check follows the sleep, so a cancellation is seen only when a wait ends; the thrown
  // util::Error becomes the failure of complete.
  async::Task<void> sleep(Clock::duration delay) override {
    co_await async::sleep_for(delay);
    if (!progress_->current(generation_)) throw util::Error("sign-in was cancelled by a sign-out");
  }

 private:
  std::shared_ptr<SignInProgress> progress_;
  std::uint64_t generation_;
};

// GET {control}/v1/auth/config: the identity provider's client id as the service gave it.
async::Task<std::string> fetch_client_id(State state) {
  const std::string url = state->control_base_url + "/v1/auth/config";
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  cloud_auth::HttpRequest request{"GET", url, {}, {}};
  cloud_auth::HttpResponse answer = co_await state->http_client->send(std::move(request));
  // Any unsuccessful status becomes an error naming the status and the URL; there is no refresh
  // here, as no session exists yet.
  if (!cloud_auth::is_success(answer)) {
    throw util::Error("HTTP status " + cloud_auth::status_text(answer.status) + " for url (" + url + ")");
  }
  try {
    // Only the client id field of the decoded config is returned.
    co_return json::decode<control_plane::AuthConfig>(answer.body).workos_client_id;
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("error decoding response body: ") + error.what());
  }
}

// Writes the session under the session lock, unless a sign-out came since the task started.
// (Records travel behind pointers: g++ 12 destroys some class-type coroutine parameters twice.)
async::Task<void> store_session(State state, std::uint64_t generation,
                                std::shared_ptr<const cloud_auth::HumanSession> session) {
  const auto path = state->daemon_paths.auth();
  // The lock is held for the rest of the coroutine, through the write, and released when it goes
  // out of scope.
  cloud_auth::SessionLock lock = co_await cloud_auth::acquire_process_lock(state->blocking, path);
  auto progress = state->sign_in;
  auto write = [path, session, progress, generation] {
    // Checked inside the lock, so a sign-out that took the lock first wins and nothing is written;
    // a stale generation returns silently, not as an error.
    if (!progress->current(generation)) return;
    try {
      cloud_auth::write_session(path, *session);
    } catch (const util::Error& error) {
      throw util::Error(std::string("failed to save signed-in session: ") + error.what());
    }
  };
  // A write failure leaves the task as util::Error with the save prefix, which poll_sign_in turns
  // into a Failed state.
  co_await async::run_blocking(state->blocking, write);
}

async::Task<void> poll_sign_in(State state, std::string client_id,
                               std::shared_ptr<const cloud_auth::PendingAuthorization> pending,
                               std::uint64_t generation) {
  // A CloudAuth of its own with the cancellable clock, so only this poll's waits check the
  // generation.
  cloud_auth::CloudAuth auth(state->http_client, state->identity_origin,
                             std::make_shared<CancellableClock>(state->sign_in, generation));
  auto completed = co_await async::attempt<util::Error>(auth.complete(state->control_base_url, client_id, *pending));
  // On success the outcome stays a default-constructed LoginState.
  LoginState outcome;
  if (completed.ok()) {
    auto stored = co_await async::attempt<util::Error>(
        store_session(state, generation, std::make_shared<const cloud_auth::HumanSession>(*completed)));
    if (!stored.ok()) outcome = LoginState{LoginState::Kind::Failed, {}, stored.failure()};
  } else {
    outcome = LoginState{LoginState::Kind::Failed, {}, completed.failure()};
  }
  // Every path ends here, success or failure, passing the generation the poll started with.
  state->sign_in->finish(generation, std::move(outcome));
}

}  // namespace

async::Task<http::Response> login_handler(State state) {
  auto stored = co_await async::attempt<util::Error>(read_auth_file(state));
  if (!stored.ok()) co_return route::api_error(http::Status::bad_gateway, stored.failure());
  // Already signed in is 409; a failure to read the file is 502.
  if ((*stored)) co_return route::api_error(http::Status::conflict, "already signed in");
  LoginState now = state->sign_in->get();
  // A sign-in in progress is answered with its existing prompt and 200, so a repeated POST does
  // not start a second one.
  if (now.kind == LoginState::Kind::Pending) co_return json_answer(http::Status::ok, prompt_value(now.prompt));

  auto client_id = co_await async::attempt<util::Error>(fetch_client_id(state));
  if (!client_id.ok()) co_return route::api_error(http::Status::bad_gateway, client_id.failure());
  // The shared cloud_auth starts the authorization: its pending half goes to the poll, its prompt
  // to the browser and to the progress.
  auto started = co_await async::attempt<util::Error>(state->cloud_auth->start((*client_id)));
  if (!started.ok()) co_return route::api_error(http::Status::bad_gateway, started.failure());
  auto [prompt, pending] = (*started);
  // start records the prompt and returns the generation that this poll belongs to.
  const std::uint64_t generation = state->sign_in->start(prompt);
  // Detached: it ends by itself (approval, refusal, expiry) or at its next wait after a sign-out.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      poll_sign_in(state, *client_id, std::make_shared<const cloud_auth::PendingAuthorization>(pending), generation),
      asio::detached);
  // 202 with the prompt: the sign-in goes on in the background.
  co_return json_answer(http::Status::accepted, prompt_value(prompt));
}

async::Task<http::Response> session_handler(State state) {
  auto stored = co_await async::attempt<util::Error>(read_auth_file(state));
  if (!stored.ok()) co_return route::api_error(http::Status::bad_gateway, stored.failure());
  nlohmann::ordered_json answer;
  // A stored session takes precedence over any progress state, and a missing organization id is
  // written as null rather than left out.
  if (const auto& session = (*stored)) {
    answer["status"] = "signed_in";
    answer["user_id"] = session->user_id;
    answer["email"] = session->user_email;
    answer["organization_id"] =
        session->organization_id ? nlohmann::ordered_json(*session->organization_id) : nlohmann::ordered_json();
    co_return json_answer(http::Status::ok, answer);
  }
  LoginState now = state->sign_in->get();
  switch (now.kind) {
    case LoginState::Kind::Idle:
      answer["status"] = "signed_out";
      break;
    case LoginState::Kind::Pending:
      answer["status"] = "pending";
      answer["authorization"] = prompt_value(now.prompt);
      break;
    case LoginState::Kind::Failed:
      answer["status"] = "failed";
      answer["error"] = now.message;
      break;
  }
  co_return json_answer(http::Status::ok, answer);
}

async::Task<http::Response> logout_handler(State state) {
  const auto path = state->daemon_paths.auth();
  // Under the session lock, so a poll task that is about to write sees the sign-out first or
  // has its file removed here.
  auto locked = co_await async::attempt<util::Error>(cloud_auth::acquire_process_lock(state->blocking, path));
  // If the lock cannot be taken the answer is 502 and nothing is removed.
  if (!locked.ok()) co_return route::api_error(http::Status::bad_gateway, locked.failure());
  auto progress = state->sign_in;
  // Deletion and sign-out run together inside the lock, so a store that takes the lock afterwards
  // finds its generation stale.
  auto remove = [path, progress] {
    cloud_auth::delete_session(path);
    progress->sign_out();
  };
  auto removed = co_await async::attempt<util::Error>(async::run_blocking(state->blocking, remove));
  if (!removed.ok()) co_return route::api_error(http::Status::bad_gateway, removed.failure());
  co_return http::Response(http::Status::no_content, 11);
}

namespace {

// Each route ignores the exchange and returns the handler's task.
async::Task<http::Response> login_route(State state, http::Exchange&) { return login_handler(std::move(state)); }
async::Task<http::Response> session_route(State state, http::Exchange&) { return session_handler(std::move(state)); }
async::Task<http::Response> logout_route(State state, http::Exchange&) { return logout_handler(std::move(state)); }

// GET and DELETE share one path; all three rows use SignInLoopback.
constexpr std::array kSignInRows = {
    Row{http::Method::get, "/api/auth/session", route::Access::SignInLoopback, &session_route},
    Row{http::Method::delete_, "/api/auth/session", route::Access::SignInLoopback, &logout_route},
    Row{http::Method::post, "/api/auth/login", route::Access::SignInLoopback, &login_route},
};

}  // namespace

// The span views the static table, so it stays valid for the program's life.
std::span<const route::Row<ContextRef>> sign_in_routes() { return kSignInRows; }

}  // namespace zorvane::app::account
