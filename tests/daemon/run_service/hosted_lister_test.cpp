// The remote catalogue's look at the hosted service: one refresh and one retry on 401, the
// refreshed session on disk, and the failure texts of the cycle.
#include "async/runtime.hpp"
#include "cloud_auth/session.hpp"
#include "daemon/run_service/hosted_lister.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scripted_http.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::run_service {
namespace {

using test::expect_error;

// kList is a JSON array with a single connection, which the lister decodes into a vector of
// Connection. The 401 test expects exactly that one entry, with connection_id "c1".
constexpr const char* kList =
    R"([{"connection_id":"c1","label":"desk","daemon_version":"0.1.3","connected":true,"last_seen_ms":5}])";
// This is the identity provider's answer to a refresh. Its two tokens are what the retried request
// must carry and what the session file must hold afterwards.
constexpr const char* kRefreshed =
    R"({"access_token":"new-acc","refresh_token":"new-ref","user":{"id":"u1","email":"a@example.com"}})";

// Each Lister owns its own temporary state root and DaemonPaths under it. It also owns a
// ScriptedHttp that answers sent requests from a queue, filled by answer() in order, so test cases
// never share a session file or queued answers.
struct Lister {
  test::TempDir dir;
  daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::from_roots(dir / "run", dir / "state");
  std::shared_ptr<test::ScriptedHttp> http = std::make_shared<test::ScriptedHttp>();
  async::Runtime runtime{1, 2};

  void sign_in() {
    cloud_auth::write_session(paths.auth(),
                              cloud_auth::HumanSession{"http://127.0.0.1:9", "client", "old-acc", "old-ref", "u1",
                                                       "a@example.com", "Ada", std::nullopt, std::nullopt});
  }
  // A fresh CloudAuth and lister are built on every call and driven to completion on the runtime.
  // A nullopt result is what an absent session produces in the first test, and errors reach the
  // caller as exceptions.
  std::optional<std::vector<control_plane::Connection>> list() {
    auto auth = std::make_shared<cloud_auth::CloudAuth>(http, "https://idp.test");
    ConnectionLister lister = hosted_lister(paths, runtime.blocking(), http, auth);
    return runtime.block_on([&](async::asio::any_io_executor) { return lister(); });
  }
  // Each sent request is reduced to "METHOD URL AUTHORIZATION". A request without that header ends
  // in a trailing space, as the refresh POST does. If the header appears twice, the last value
  // wins.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& request : http->sent()) {
      std::string authorization;
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") authorization = value;
      }
      out.push_back(request.method + " " + request.url + " " + authorization);
    }
    return out;
  }
};

// No session file was written, so no answer is queued and the HTTP double must record no request
// at all.
TEST(HostedLister, NobodySignedInListsNothingWithoutARequest) {
  Lister lister;
  EXPECT_EQ(lister.list(), std::nullopt);
  EXPECT_TRUE(lister.http->sent().empty());
}

// The three answers are consumed in the order sent: the 401 for the first listing, the token
// refresh, then the retried listing.
TEST(HostedLister, A401RefreshesOnceRetriesWithTheNewTokenAndKeepsIt) {
  Lister lister;
  lister.sign_in();
  lister.http->answer(401, "expired");
  lister.http->answer(200, kRefreshed);
  lister.http->answer(200, kList);
  const auto listed = lister.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).connection_id, "c1");
  EXPECT_EQ(lister.requests(), (std::vector<std::string>{
                                   "GET http://127.0.0.1:9/v1/instances Bearer old-acc",
                                   "POST https://idp.test/user_management/authenticate ",
                                   "GET http://127.0.0.1:9/v1/instances Bearer new-acc",
                               }));
  // The refresh is form-encoded and carries the stored session's client id and old refresh token.
  EXPECT_EQ(lister.http->sent()[1].body, "client_id=client&grant_type=refresh_token&refresh_token=old-ref");
  // The session file is read back from disk to show that the refreshed tokens were persisted, not
  // only used for the retry.
  const auto stored = cloud_auth::read_session(lister.paths.auth());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "new-acc");
  EXPECT_EQ(stored->refresh_token, "new-ref");
}

// Each case gets a fresh signed-in Lister with its own queued answers. The expected text is
// compared as a prefix, and the request count shows where the cycle stopped.
TEST(HostedLister, FailuresEndTheCycleWithTheirText) {
  struct Case {
    std::vector<std::pair<unsigned, std::string>> answers;
    std::string error;
    std::size_t requests;
  };
  // The third case answers 200 with an object where an array is decoded, so the decoder's detail
  // follows the shown prefix. In the last case the refresh itself is rejected: its
  // error_description becomes the whole message, and no retry follows, which gives 2 requests.
  const Case cases[] = {
      // A second 401 is not refreshed again.
      {{{401, "expired"}, {200, kRefreshed}, {401, "still no"}},
       "control service returned 401 Unauthorized: still no",
       3},
      {{{500, "down"}}, "control service returned 500 Internal Server Error: down", 1},
      {{{200, R"({"connections":[]})"}}, "invalid control service response: ", 1},
      {{{401, "expired"}, {400, R"({"error":"invalid_grant","error_description":"revoked"})"}}, "revoked", 2},
  };
  for (const Case& c : cases) {
    Lister lister;
    lister.sign_in();
    for (const auto& [status, body] : c.answers) lister.http->answer(status, body);
    const std::string error = expect_error<util::Error>([&] { lister.list(); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(lister.http->sent().size(), c.requests) << c.error;
  }
  Lister unreachable;
  unreachable.sign_in();
  // fail() makes the transport itself fail rather than answer. The lister prefixes that text with
  // "failed to contact control service: ".
  unreachable.http->fail("connection refused");
  EXPECT_EQ(expect_error<util::Error>([&] { unreachable.list(); }),
            "failed to contact control service: connection refused");
}

}  // namespace
}  // namespace zorvane::daemon::run_service
