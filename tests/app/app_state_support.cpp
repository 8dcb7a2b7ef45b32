/*
 * Lets handler tests run without a network. RoutedHttp answers each request from a handler stored
 * under its method and URL, and logs every request. AppStateFixture builds an AppState in a
 * temporary folder whose HTTP client and CloudAuth share that one RoutedHttp, so a test scripts
 * and sees all outbound traffic.
 */
#include "app/access/policy.hpp"
#include "app/routes.hpp"
#include "app_state.hpp"
#include "cloud_auth/client.hpp"

namespace zorvane::test {

void RoutedHttp::on(const std::string& method, const std::string& url, Handler handler) {
  std::lock_guard lock(mutex_);
  // Method and URL are joined by one space. Registering the same pair again replaces the old
  // handler, which tests use to change an answer midway.
  handlers_[method + " " + url] = std::move(handler);
}

void RoutedHttp::answer(const std::string& method, const std::string& url, unsigned status, std::string body) {
  on(method, url, [status, body](const cloud_auth::HttpRequest&) {
    return cloud_auth::HttpResponse{status, {}, body};
  });
}

async::Task<cloud_auth::HttpResponse> RoutedHttp::send(cloud_auth::HttpRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request with no handler still counts in sent() and
    // sent_to().
    sent_.push_back(request);
    auto found = handlers_.find(request.method + " " + request.url);
    if (found != handlers_.end()) handler = found->second;
  }
  // The handler is copied out and called after the lock is released, so it may itself call on() or
  // sent() without deadlocking on the non-recursive mutex.
  if (!handler) co_return cloud_auth::HttpResponse{404, {}, "no such route"};
  co_return handler(request);
}

std::vector<cloud_auth::HttpRequest> RoutedHttp::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t RoutedHttp::sent_to(const std::string& url) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& request : sent_) count += request.url == url ? 1 : 0;
  return count;
}

AppStateFixture::AppStateFixture(bool loopback) {
  auto paths = daemon_api::paths::DaemonPaths::from_roots(dir_ / "runtime", dir_ / "state");
  state_ = std::make_shared<app::AppState>(app::AppState{
      .root = dir_.path(),
      .url = "http://127.0.0.1:4400",
      .port = 4400,
      .loopback = loopback,
      .daemon_paths = paths,
      .control_base_url = kControlOrigin,
      .access = app::access::Policy(loopback ? "127.0.0.1" : "0.0.0.0", ""),
      .blocking = runtime.blocking(),
      .http_client = http_,
      .identity_origin = kIdentityOrigin,
      .cloud_auth = std::make_shared<cloud_auth::CloudAuth>(http_, kIdentityOrigin),
      .sign_in = std::make_shared<app::SignInProgress>(),
      .files = std::make_shared<app::fs::FileService>(dir_.path(), runtime.blocking()),
      .ui_bridge = std::make_shared<app::ui_bridge::UiBridge>(),
  });
  // Set after construction because the callback captures a copy of state_'s events member, which
  // exists only once state_ is built.
  state_->agent_sessions = app::agent_sessions::make_agent_sessions(
      dir_.path(), paths, runtime.blocking(),
      [events = state_->events] { events.send(app::AppEvent::AgentSessionsChanged); });
}

std::filesystem::path AppStateFixture::auth_file() const { return state_->daemon_paths.auth(); }

http::Response AppStateFixture::run(std::function<async::Task<http::Response>()> handler) {
  return runtime.block_on([handler](async::asio::any_io_executor) { return handler(); });
}

http::Response AppStateFixture::route(http::Method method, const std::string& target, const std::string& body) {
  auto router = std::make_shared<http::Router>(app::build_router(state_));
  auto exchange = std::make_shared<http::Exchange>();
  // In Beast's numbering 11 is HTTP/1.1. A JSON content type is set only for a non-empty body, and
  // prepare_payload fills in the length to match.
  exchange->request = http::Request(method, target, 11);
  if (!body.empty()) exchange->request.set(boost::beast::http::field::content_type, "application/json");
  exchange->request.body() = body;
  exchange->request.prepare_payload();
  // Router and exchange are captured by shared pointer so they outlive the dispatch task.
  return run([router, exchange] { return router->dispatch(*exchange); });
}

}  // namespace zorvane::test
