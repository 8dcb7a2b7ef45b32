/*
 * Tests the account handlers' device-code sign-in against a fixture whose HTTP client gives canned
 * answers. The config endpoint gives a client id, the device endpoint gives a user code, and the
 * token endpoint answers authorization_pending until the test sets approved_. login starts the
 * flow, and the session handler reports signed_out, pending, signed_in or failed. logout ends the
 * flow, and each handler runs on the fixture's app state through app_.run. A subclass builds the
 * fixture off loopback to check that every route is refused before any outbound request.
 */
#include "app/account/sign_in.hpp"
#include "app/contexts.hpp"
#include "app_state.hpp"
#include "cloud_auth/session.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using cloud_auth::HttpRequest;
using cloud_auth::HttpResponse;

const std::string kConfig = std::string(kControlOrigin) + "/v1/auth/config";
const std::string kDevice = std::string(kIdentityOrigin) + "/user_management/authorize/device";
// kPrompt is what login returns to the browser: the device answer without device_code and
// interval, with expires_in renamed expires_in_seconds.
constexpr const char* kPrompt =
    R"({"user_code":"ABCD-EFGH","verification_uri":"https://idp.test/device","verification_uri_complete":"https://idp.test/device?c=ABCD-EFGH","expires_in_seconds":600})";

// The hosted service and the provider of a sign-in that waits for the test's approval.
class SignIn : public testing::Test {
 protected:
  // The padded client id is accepted, since the first test gets 202. Only a whitespace-only id is
  // refused, as RefusesABlankClientIdWithoutAskingTheProvider shows.
  explicit SignIn(bool loopback = true) : app_(loopback) {
    app_.http().answer("GET", kConfig, 200, R"({"workos_client_id":" client "})");
    device(600);
    // The token handler reads approved_ on every poll. approved_ is atomic because the poll may
    // read it while the test body sets it.
    app_.http().on("POST", kToken, [this](const HttpRequest&) {
      if (!approved_) return HttpResponse{400, {}, R"({"error":"authorization_pending"})"};
      return HttpResponse{200,
                          {},
                          R"({"access_token":"acc-secret","refresh_token":"ref-secret",)"
                          R"("user":{"id":"u1","email":"a@example.com"}})"};
    });
  }
  // Answering the same route again replaces the earlier answer, so a test can shorten the expiry
  // after construction. The interval of 1 keeps polls about a second apart.
  void device(int expires_in) {
    app_.http().answer("POST", kDevice, 200,
                       R"({"device_code":"dev","user_code":"ABCD-EFGH","verification_uri":"https://idp.test/device",)"
                       R"("verification_uri_complete":"https://idp.test/device?c=ABCD-EFGH","expires_in":)" +
                           std::to_string(expires_in) + R"(,"interval":1})");
  }
  http::Response login() {
    // The state pointer is captured by value so the lambda still has it wherever app_.run executes
    // it.
    return app_.run([s = app_.state()] { return app::account::login_handler(app::account_context(*s)); });
  }
  http::Response logout() {
    return app_.run([s = app_.state()] { return app::account::logout_handler(app::account_context(*s)); });
  }
  nlohmann::json status() {
    http::Response answer =
        app_.run([s = app_.state()] { return app::account::session_handler(app::account_context(*s)); });
    // Every status read asserts 200, so a failing session route shows up at the call that saw it.
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return nlohmann::json::parse(answer.body());
  }

  AppStateFixture app_;
  std::atomic<bool> approved_{false};
};

TEST_F(SignIn, PromptsOnceThenSignsInOnApproval) {
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"status":"signed_out"})"));
  // The first login asks the provider and answers 202. A second login while pending answers 200
  // with the same prompt.
  http::Response first = login();
  EXPECT_EQ(first.result_int(), 202);
  EXPECT_EQ(first.body(), kPrompt);
  http::Response again = login();
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_EQ(again.body(), kPrompt);
  // Exactly one config and one device request show that the second login reused the pending
  // prompt.
  EXPECT_EQ(app_.http().sent_to(kConfig), 1u);
  EXPECT_EQ(app_.http().sent_to(kDevice), 1u);
  EXPECT_EQ(status()["status"], "pending");
  EXPECT_EQ(status()["authorization"], nlohmann::json::parse(kPrompt));

  approved_ = true;
  // Polling continues in the background; the wait allows up to 10 seconds for a poll to see the
  // approval.
  ASSERT_TRUE(eventually([&] { return status()["status"] == "signed_in"; }, 10s)) << status();
  // The exact string relies on nlohmann::json's default object ordering its keys alphabetically.
  EXPECT_EQ(status().dump(), R"({"email":"a@example.com","organization_id":null,"status":"signed_in","user_id":"u1"})");
  EXPECT_EQ(cloud_auth::read_session(app_.auth_file())->origin, kControlOrigin);
  http::Response signed_in = login();
  EXPECT_EQ(signed_in.result_int(), 409);
  EXPECT_EQ(signed_in.body(), R"({"error":"already signed in"})");
  // No answer shows a token.
  EXPECT_EQ(status().dump().find("secret"), std::string::npos);
}

TEST_F(SignIn, RefusesABlankClientIdWithoutAskingTheProvider) {
  // A whitespace-only id is refused with 502 before any device request, and the state stays
  // signed_out.
  app_.http().answer("GET", kConfig, 200, R"({"workos_client_id":"  "})");
  http::Response answer = login();
  EXPECT_EQ(answer.result_int(), 502);
  EXPECT_EQ(answer.body(), R"({"error":"WorkOS client ID is required"})");
  EXPECT_EQ(app_.http().sent_to(kDevice), 0u);
  EXPECT_EQ(status()["status"], "signed_out");
  // A failing config fetch also gives 502, with the status and URL in the error text.
  app_.http().answer("GET", kConfig, 503, "down");
  http::Response down = login();
  EXPECT_EQ(down.result_int(), 502);
  EXPECT_EQ(nlohmann::json::parse(down.body())["error"],
            "HTTP status 503 Service Unavailable for url (" + kConfig + ")");
}

TEST_F(SignIn, ReportsExpiryAsFailed) {
  // With an expiry of 1 second the poll gives up quickly and the status becomes failed.
  device(1);
  EXPECT_EQ(login().result_int(), 202);
  ASSERT_TRUE(eventually([&] { return status()["status"] == "failed"; }, 10s)) << status();
  EXPECT_EQ(status()["error"], "WorkOS sign-in expired");
}

TEST_F(SignIn, SignOutWhilePendingCancelsThePoll) {
  EXPECT_EQ(login().result_int(), 202);
  http::Response out = logout();
  EXPECT_EQ(out.result_int(), 204);
  EXPECT_EQ(out.body(), "");
  EXPECT_EQ(status()["status"], "signed_out");
  // Polls made so far are counted before approving, so any poll after that could sign in.
  const std::size_t polls = app_.http().sent_to(kToken);
  approved_ = true;
  // The task asks the provider at most once more (a request already under way), then stops.
  ASSERT_TRUE(eventually([&] { return app_.http().sent_to(kToken) <= polls + 1; }, 3s));
  // EXPECT_FALSE on eventually waits the full 3 seconds, proving no session file is written after
  // sign-out.
  EXPECT_FALSE(eventually([&] { return std::filesystem::exists(app_.auth_file()); }, 3s));
  EXPECT_EQ(status()["status"], "signed_out");
  EXPECT_LE(app_.http().sent_to(kToken), polls + 1);
}

class SignInOffLoopback : public SignIn {
 protected:
  SignInOffLoopback() : SignIn(false) {}
};

// Off loopback, all three auth routes answer 403. The HTTP client sees no requests at all, not
// even the config fetch.
TEST_F(SignInOffLoopback, RefusesAllThreeRoutes) {
  const std::string refused =
      R"({"error":"cloud sign-in is available only when the Zorvane app is bound to loopback"})";
  for (const http::Response& answer :
       {app_.route(http::Method::post, "/api/auth/login"), app_.route(http::Method::delete_, "/api/auth/session"),
        app_.route(http::Method::get, "/api/auth/session")}) {
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_EQ(answer.body(), refused);
  }
  EXPECT_TRUE(app_.http().sent().empty());
}

}  // namespace
}  // namespace zorvane::test
