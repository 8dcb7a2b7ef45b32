/*
 * Exercises the account handlers that list a user's connected machines and send them commands
 * through the hosted control service. The service and the identity provider are answered by the
 * fixture's RoutedHttp. Tests call the handlers directly with an account context built from the
 * fixture state. The off-loopback case goes through the route table instead, so the access rules
 * apply.
 */
#include "app/account/cloud_control.hpp"
#include "app/contexts.hpp"
#include "app_state.hpp"
#include "cloud_auth/session.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorvane::test {
namespace {

using cloud_auth::HttpRequest;
using cloud_auth::HttpResponse;

const std::string kService = "http://127.0.0.1:7";
const std::string kInstances = kService + "/v1/instances";
constexpr const char* kConnection =
    R"({"connection_id":"c1","label":"desk","daemon_version":"0.1.3","capabilities":["refresh"],"connected":true,"last_seen_ms":5,"snapshot":null})";

class CloudControl : public testing::Test {
 protected:
  explicit CloudControl(bool loopback = true) : app_(loopback) {}

  // Signed in at the service's origin written with trailing slashes.
  void sign_in() {
    // The doubled trailing slash checks that requests still go to kInstances, with a single slash
    // after the origin.
    cloud_auth::write_session(app_.auth_file(), cloud_auth::HumanSession{.origin = kService + "//",
                                                                         .client_id = "client",
                                                                         .access_token = "old-token",
                                                                         .refresh_token = "refresh-1",
                                                                         .user_id = "u1",
                                                                         .user_email = "a@example.com"});
  }
  http::Response list() {
    return app_.run([s = app_.state()] { return app::account::connections_handler(app::account_context(*s)); });
  }
  http::Response command(std::string id) {
    control_plane::ControlAction action{control_plane::Refresh{}};
    return app_.run(
        [s = app_.state(), id, action] { return app::account::command_handler(app::account_context(*s), id, action); });
  }

  AppStateFixture app_;
};

TEST_F(CloudControl, SignedOutListsNothingAndRefusesCommands) {
  http::Response listed = list();
  EXPECT_EQ(listed.result_int(), 200);
  // Being signed out is not an error for listing, but a command gets 428, and no request leaves
  // the app.
  EXPECT_EQ(listed.body(), R"({"configured":false,"connections":[]})");
  http::Response refused = command("c1");
  EXPECT_EQ(refused.result_int(), 428);
  EXPECT_EQ(refused.body(), R"({"error":"run `zorvane login` before controlling remote agents"})");
  EXPECT_TRUE(app_.http().sent().empty());
}

TEST_F(CloudControl, PassesBothThroughWithTheTokenAndEncodedIds) {
  sign_in();
  app_.http().answer("GET", kInstances, 200, std::string("[") + kConnection + "]");
  http::Response listed = list();
  EXPECT_EQ(listed.result_int(), 200);
  EXPECT_EQ(listed.body(), std::string(R"({"configured":true,"connections":[)") + kConnection + "]}");
  // Ids are percent-encoded byte by byte. Letters, digits and "-._~" stay, while "/", space and
  // each non-ASCII byte become %XX. ".." is encoded as %2E%2E although single dots stay, so the
  // URL never holds a ".." segment.
  const std::pair<std::string, std::string> ids[] = {
      {"a/b c", "a%2Fb%20c"}, {"\xC3\xA9", "%C3%A9"}, {"Az09-._~", "Az09-._~"}, {"..", "%2E%2E"}};
  for (const auto& [id, encoded] : ids) {
    const std::string url = kInstances + "/" + encoded + "/commands";
    app_.http().answer("POST", url, 200, R"({"command_id":"k1","ok":true})");
    http::Response answer = command(id);
    EXPECT_EQ(answer.result_int(), 200) << id;
    // A service answer without a message gets "message":null added.
    EXPECT_EQ(answer.body(), R"({"command_id":"k1","ok":true,"message":null})") << id;
    const HttpRequest sent = app_.http().sent().back();
    EXPECT_EQ(sent.url, url);
    EXPECT_EQ(sent.body, R"({"action":"refresh"})");
  }
  // Every request, list and commands alike, carries the stored access token as a Bearer header.
  for (const HttpRequest& sent : app_.http().sent()) {
    EXPECT_NE(std::find(sent.headers.begin(), sent.headers.end(),
                        std::pair<std::string, std::string>("Authorization", "Bearer old-token")),
              sent.headers.end());
  }
}

TEST_F(CloudControl, RefreshesOnceOn401AndRetriesOnce) {
  sign_in();
  app_.http().answer(
      "POST", kToken, 200,
      R"({"access_token":"new-token","refresh_token":"refresh-2","user":{"id":"u1","email":"a@example.com"}})");
  // Answers 200 only once a request carries the refreshed token, so the first list call gets 401.
  app_.http().on("GET", kInstances, [](const HttpRequest& request) {
    bool renewed =
        std::find(request.headers.begin(), request.headers.end(),
                  std::pair<std::string, std::string>("Authorization", "Bearer new-token")) != request.headers.end();
    return renewed ? HttpResponse{200, {}, "[]"} : HttpResponse{401, {}, R"({"error":"expired"})"};
  });
  EXPECT_EQ(list().body(), R"({"configured":true,"connections":[]})");
  // Trace: list sends old-token and gets 401, posts once to kToken, then retries with new-token
  // and gets 200. That makes 1 token call and 2 instance calls, and the new token is written back
  // to the session file.
  EXPECT_EQ(app_.http().sent_to(kToken), 1u);
  EXPECT_EQ(app_.http().sent_to(kInstances), 2u);
  EXPECT_EQ(cloud_auth::read_session(app_.auth_file())->access_token, "new-token");

  // Still 401 after the refresh: passed on, no second refresh.
  app_.http().answer("GET", kInstances, 401, R"({"error":"still expired"})");
  http::Response twice = list();
  EXPECT_EQ(twice.result_int(), 401);
  EXPECT_EQ(twice.body(), R"({"error":"still expired"})");
  // Second run: new-token gets 401, and one more refresh brings the token calls to 2. The single
  // retry makes 4 instance calls, and its 401 and body are passed on unchanged.
  EXPECT_EQ(app_.http().sent_to(kToken), 2u);
  EXPECT_EQ(app_.http().sent_to(kInstances), 4u);
}

TEST_F(CloudControl, MapsTheServicesFailures) {
  sign_in();
  struct Case {
    unsigned status;
    const char* body;
    unsigned answered;
    const char* message;
  } cases[] = {
      {403, R"({"error":"not yours"})", 502, "not yours"},
      {404, R"({"error":"no such machine"})", 404, "no such machine"},
      {409, R"({"error":"busy"})", 409, "busy"},
      {500, "<html>", 502, "control service request failed"},
      {404, R"({"error":7})", 404, "control service request failed"},
      {400, "", 502, "control service request failed"},
  };
  // Of these statuses only 404 and 409 are passed on, and the rest become 502. A string "error"
  // from the service is kept as the message. A body that is not JSON, is empty, or has a
  // non-string error gets the generic text.
  for (const Case& c : cases) {
    app_.http().answer("POST", kInstances + "/c1/commands", c.status, c.body);
    http::Response answer = command("c1");
    EXPECT_EQ(answer.result_int(), c.answered) << c.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body())["error"], c.message) << c.body;
  }
  // A refresh that fails is the answer; so is a 2xx body that is not the record.
  app_.http().answer("GET", kInstances, 401, "");
  app_.http().answer("POST", kToken, 400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})");
  http::Response failed = list();
  EXPECT_EQ(failed.result_int(), 502);
  // A failed refresh answers 502, with the provider's error_description as the message.
  EXPECT_EQ(nlohmann::json::parse(failed.body())["error"], "refresh token revoked");
  app_.http().answer("POST", kInstances + "/c1/commands", 200, R"({"ok":true})");
  // A 2xx body without command_id is not accepted as the command record.
  EXPECT_EQ(command("c1").result_int(), 502);
  // A service that cannot be reached: the client's text.
  app_.http().on("POST", kInstances + "/c1/commands",
                 [](const HttpRequest&) -> HttpResponse { throw util::Error("Couldn't connect to server"); });
  http::Response unreachable = command("c1");
  EXPECT_EQ(unreachable.result_int(), 502);
  // The thrown error's text becomes the message.
  EXPECT_EQ(unreachable.body(), R"({"error":"Couldn't connect to server"})");
}

class CloudControlOffLoopback : public CloudControl {
 protected:
  CloudControlOffLoopback() : CloudControl(false) {}
};

TEST_F(CloudControlOffLoopback, RefusesBothRoutes) {
  sign_in();
  // These go through route(), so the access policy decides before either handler runs. Both get
  // 403 and nothing is sent.
  for (const http::Response& answer :
       {app_.route(http::Method::get, "/api/connections"),
        app_.route(http::Method::post, "/api/connections/c1/commands", R"({"action":"refresh"})")}) {
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_EQ(answer.body(),
              R"({"error":"cloud controls are available only when the Zorvane app is bound to loopback"})");
  }
  EXPECT_TRUE(app_.http().sent().empty());
}

}  // namespace
}  // namespace zorvane::test
