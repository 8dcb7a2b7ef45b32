#pragma once

// An AppState for handler tests: daemon directories in a temporary folder, a hosted service and an
// identity provider answered in-process by URL, and a runtime to run handlers on.

#include "app/state.hpp"
#include "async/runtime.hpp"
#include "cloud_auth/http.hpp"
#include "http/message.hpp"
#include "test_support/temp_dir.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::test {

constexpr const char* kControlOrigin = "http://127.0.0.1:9";
constexpr const char* kIdentityOrigin = "https://idp.test";
// Where the identity provider hands out and refreshes tokens.
inline const std::string kToken = std::string(kIdentityOrigin) + "/user_management/authenticate";

// Answers each request with the handler registered for its method and URL (404 otherwise), and
// remembers what was sent.
class RoutedHttp final : public cloud_auth::HttpClient {
 public:
  using Handler = std::function<cloud_auth::HttpResponse(const cloud_auth::HttpRequest&)>;
  void on(const std::string& method, const std::string& url, Handler handler);
  void answer(const std::string& method, const std::string& url, unsigned status, std::string body);
  async::Task<cloud_auth::HttpResponse> send(cloud_auth::HttpRequest request) override;
  std::vector<cloud_auth::HttpRequest> sent() const;
  std::size_t sent_to(const std::string& url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<cloud_auth::HttpRequest> sent_;
};

class AppStateFixture {
 public:
  explicit AppStateFixture(bool loopback = true);
  std::shared_ptr<const app::AppState> state() const { return state_; }
  RoutedHttp& http() { return *http_; }
  std::filesystem::path auth_file() const;
  // Runs the handler's task to its end on the fixture's runtime.
  http::Response run(std::function<async::Task<http::Response>()> handler);
  // Sends the request through the app's route table (access rules included), as the server would.
  http::Response route(http::Method method, const std::string& target, const std::string& body = {});

  async::Runtime runtime{2, 2};

 private:
  TempDir dir_;
  std::shared_ptr<RoutedHttp> http_ = std::make_shared<RoutedHttp>();
  std::shared_ptr<app::AppState> state_;
};

}  // namespace zorvane::test
