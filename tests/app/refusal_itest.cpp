// The checks every request meets before the routes: a foreign Host (DNS rebinding) and a foreign
// Origin on a write or a WebSocket upgrade.

#include "app/access/policy.hpp"
#include "app_client.hpp"

#include <gtest/gtest.h>

namespace zorvane::test {
namespace {

constexpr const char* kHostRefused = R"({"error":"request host is not allowed"})";
constexpr const char* kOriginRefused = R"({"error":"request origin is not allowed"})";

Headers upgrade_headers() {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

class AppRefusals : public testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new AppProcess({"--no-open"}); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static HttpAnswer call(HttpCall c) { return http_call("127.0.0.1", app_->port(), c); }
  static std::string own_origin() { return "http://localhost:" + std::to_string(app_->port()); }

  static AppProcess* app_;
};
AppProcess* AppRefusals::app_ = nullptr;

TEST_F(AppRefusals, RefusesAForeignHostBeforeAnyRoute) {
  ASSERT_TRUE(app_->started()) << app_->err();
  for (const HttpCall& c :
       {HttpCall{.method = "GET", .target = "/"}, HttpCall{.method = "GET", .target = "/api/status"},
        HttpCall{.method = "POST", .target = "/api/connections/x/commands", .body = "{}"},
        HttpCall{.method = "HEAD", .target = "/api/status"}}) {
    HttpCall foreign = c;
    foreign.headers.emplace_back("Host", "evil.example:" + std::to_string(app_->port()));
    HttpAnswer answer = call(foreign);
    EXPECT_EQ(answer.result_int(), 403) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(answer.body(), kHostRefused) << c.target;
    }
  }
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    HttpAnswer answer = call({.target = "/api/status", .headers = {{"Host", std::string(host) + ":1"}}});
    EXPECT_EQ(answer.result_int(), 200) << host;
  }
  // Admitted, and then a forwarded server's name: never the app's own routes.
  HttpAnswer labelled = call({.target = "/api/status", .headers = {{"Host", "run-7.localhost:1"}}});
  EXPECT_EQ(labelled.result_int(), 404);
  EXPECT_EQ(labelled.body(), R"({"error":"no preview or run named run-7"})");
}

// A machine named like a public top-level domain ("dev") must not admit a page on "attacker.dev"
// that rebinds to this machine: its own name counts, names under it do not.
TEST_F(AppRefusals, AdmitsTheMachinesOwnNameButNoNameUnderIt) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string machine = app::access::machine_host_name();
  ASSERT_FALSE(machine.empty());
  const std::string port = std::to_string(app_->port());
  EXPECT_EQ(call({.target = "/api/status", .headers = {{"Host", machine + ":" + port}}}).result_int(), 200);
  const std::string attacker = "attacker." + machine + ":" + port;
  HttpAnswer read = call({.target = "/api/status", .headers = {{"Host", attacker}}});
  EXPECT_EQ(read.result_int(), 403);
  EXPECT_EQ(read.body(), kHostRefused);
  HttpAnswer sign_out = call({.method = "DELETE",
                              .target = "/api/auth/session",
                              .headers = {{"Host", attacker}, {"Origin", "http://" + attacker}}});
  EXPECT_EQ(sign_out.result_int(), 403);
  EXPECT_EQ(sign_out.body(), kHostRefused);
}

TEST_F(AppRefusals, AdmitsWritesAndUpgradesOnlyFromTheAppsOwnOrigin) {
  ASSERT_TRUE(app_->started()) << app_->err();
  const std::string port = std::to_string(app_->port());
  for (const char* origin : {"http://evil.example", "null", "http://localhost:5173", "https://localhost:0"}) {
    std::string foreign = origin;
    if (foreign == "https://localhost:0") foreign = "https://localhost:" + port;
    HttpAnswer post = call({.method = "POST", .target = "/api/status", .headers = {{"Origin", foreign}}});
    EXPECT_EQ(post.result_int(), 403) << foreign;
    EXPECT_EQ(post.body(), kOriginRefused) << foreign;
    Headers upgrade = upgrade_headers();
    upgrade.emplace_back("Origin", foreign);
    HttpAnswer socket = call({.target = "/api/status", .headers = upgrade});
    EXPECT_EQ(socket.result_int(), 403) << foreign;
    EXPECT_EQ(socket.body(), kOriginRefused) << foreign;
  }
  // The app's own page, and clients that send no Origin, reach the route (which has no POST).
  EXPECT_EQ(call({.method = "POST", .target = "/api/status", .headers = {{"Origin", own_origin()}}}).result_int(), 405);
  EXPECT_EQ(call({.method = "POST", .target = "/api/status"}).result_int(), 405);
  // A page of another port may still read: GET without an upgrade is not checked.
  EXPECT_EQ(call({.target = "/api/status", .headers = {{"Origin", "http://localhost:5173"}}}).result_int(), 200);
}

}  // namespace
}  // namespace zorvane::test
