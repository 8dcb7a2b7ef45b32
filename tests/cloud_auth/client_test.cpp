/*
 * Tests the sign-in client's device flow, its session refresh and the lock around the session
 * file, with no network and no real waiting. ScriptedHttp is given answers in order and records
 * every request sent, and FakeClock makes each poll wait instant while recording it. Poll bundles
 * both with a CloudAuth and a runtime, and `run` drives `poll_device_token` to its end. HeldHttp
 * stops a refresh in the middle of its request, so a writer on another thread can be raced against
 * it.
 */
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/session_lock.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scripted_http.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace zorvane::cloud_auth {
namespace {

using test::expect_error;
using Clock = PollClock::Clock;

using test::ScriptedHttp;

// Time that moves only when the poll sleeps; records each sleep in whole seconds.
class FakeClock final : public PollClock {
 public:
  // Time stands still unless `sleep` is awaited, so the poll's deadline arithmetic depends only on
  // the waits the client itself asks for.
  Clock::time_point now() override { return now_; }
  async::Task<void> sleep(Clock::duration delay) override {
    // Each wait is truncated to whole seconds before it is recorded, so a 1.5 s wait would be
    // recorded as 1.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    now_ += delay;
    co_return;
  }
  std::vector<std::int64_t> sleeps;

 private:
  Clock::time_point now_{};
};

// Provider bodies the poll must tell apart: keep waiting, wait longer, and a successful token
// answer.
constexpr const char* kPending = R"({"error":"authorization_pending"})";
constexpr const char* kSlowDown = R"({"error":"slow_down"})";
constexpr const char* kTokens =
    R"({"access_token":"acc","refresh_token":"ref","user":{"id":"u1","email":"a@example.com","name":"Ada"}})";

struct Poll {
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The test keeps its own shared pointers to the fake HTTP client and clock, so it can queue
  // answers before a run and inspect requests and sleeps after it.
  CloudAuth auth{http, "https://idp.test", clock};
  async::Runtime runtime{1, 1};

  // Runs the coroutine to completion on the runtime and hands back its result. The error tests
  // rely on a failure surfacing here as a thrown error that `expect_error` can catch.
  TokenResponse run(std::uint64_t expires, std::uint64_t interval) {
    return runtime.block_on(
        [&](async::asio::any_io_executor) { return auth.poll_device_token("client", "dev", expires, interval); });
  }
};

// With interval 0, the trace is: pending → wait 1 (the floor), slow_down → 6 (+5), slow_down → 11,
// pending → 11 again (the raise stays), then tokens. That gives five requests and four sleeps.
TEST(DevicePoll, WaitsTheIntervalAndRaisesItForGoodOnSlowDown) {
  Poll poll;
  for (const char* body : {kPending, kSlowDown, kSlowDown, kPending}) poll.http->answer(400, body);
  poll.http->answer(200, kTokens);
  EXPECT_EQ(poll.run(600, 0).access_token, "acc");
  EXPECT_EQ(poll.clock->sleeps, (std::vector<std::int64_t>{1, 6, 11, 11}));
  const std::vector<HttpRequest> sent = poll.http->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].url, "https://idp.test/user_management/authenticate");
  // The device-code grant type is form-encoded, so its colons become %3A.
  EXPECT_EQ(sent[0].body,
            "client_id=client&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            "&device_code=dev");
}

// expires 10, interval 5: requests go out at 0 s and 5 s. The next wait would reach 10 s, which is
// the deadline, so the call fails there and the third queued answer is never used.
TEST(DevicePoll, EndsAtTheDeadlineWithoutAnotherRequest) {
  Poll poll;
  for (int i = 0; i < 3; ++i) poll.http->answer(400, kPending);
  EXPECT_EQ(expect_error<util::Error>([&] { poll.run(10, 5); }), "WorkOS sign-in expired");
  EXPECT_EQ(poll.http->sent().size(), 2u);  // at 0 s and 5 s; the wait to 10 s reaches the deadline
}

// A description is preferred over the error code. A non-JSON 500 is reported by its status text. A
// 200 that lacks required fields is reported as an invalid response, and only the message prefix
// is compared because decoder detail follows it.
TEST(DevicePoll, TurnsProviderAnswersIntoMessages) {
  const std::pair<std::pair<unsigned, std::string>, std::string> cases[] = {
      {{400, R"({"error":"access_denied"})"}, "WorkOS sign-in was denied"},
      {{400, R"({"error":"expired_token"})"}, "WorkOS sign-in expired"},
      {{400, R"({"error":"invalid_grant","error_description":"code reused"})"}, "code reused"},
      {{400, R"({"error":"invalid_grant"})"}, "WorkOS sign-in failed: invalid_grant"},
      {{500, "<html>"}, "WorkOS sign-in failed: 500 Internal Server Error"},
      {{200, R"({"access_token":"a"})"}, "invalid WorkOS sign-in response: "},
  };
  for (const auto& [answer, text] : cases) {
    Poll poll;
    poll.http->answer(answer.first, answer.second);
    const std::string got = expect_error<util::Error>([&] { poll.run(60, 1); });
    EXPECT_TRUE(got.starts_with(text)) << got;
  }
  Poll broken;
  // A transport failure, as opposed to an HTTP answer, is wrapped with the waiting context.
  broken.http->fail("connection refused");
  EXPECT_EQ(expect_error<util::Error>([&] { broken.run(60, 1); }),
            "failed while waiting for WorkOS sign-in: connection refused");
}

// The client ID is trimmed and checked before anything is sent. An `expires_in` of 2.5 rounds up
// to 3, and with no interval in the answer the pending authorization gets 5. The sent body carries
// the trimmed " c " as "c".
TEST(DeviceStart, RefusesABlankClientIdBeforeAnyRequestAndExplainsFailures) {
  Poll poll;
  auto start = [&](std::string id) {
    return poll.runtime.block_on([&](async::asio::any_io_executor) { return poll.auth.start(id); });
  };
  EXPECT_EQ(expect_error<util::Error>([&] { start("  "); }), "WorkOS client ID is required");
  EXPECT_TRUE(poll.http->sent().empty());

  poll.http->answer(500, "oops");
  EXPECT_EQ(expect_error<util::Error>([&] { start("c"); }), "failed to start WorkOS sign-in: HTTP 500");
  poll.http->answer(400, R"({"error":"bad_client"})");
  EXPECT_EQ(expect_error<util::Error>([&] { start("c"); }), "failed to start WorkOS sign-in: bad_client");
  poll.http->answer(200, R"({"device_code":"d","user_code":"U","verification_uri":"https://v","expires_in":2.5})");
  auto [prompt, pending] = start(" c ");
  EXPECT_EQ(poll.http->sent().back().body, "client_id=c");
  EXPECT_EQ(poll.http->sent().back().headers.at(0).second, "application/x-www-form-urlencoded");
  EXPECT_EQ(pending, (PendingAuthorization{"d", 3, 5}));
}

// An origin that is plain HTTP and not localhost is rejected before any request is made, so the
// fake client records nothing.
TEST(DeviceComplete, ABadOriginEndsTheFlowBeforeAnyTokenRequest) {
  Poll poll;
  EXPECT_EQ(expect_error<util::Error>([&] {
              poll.runtime.block_on([&](async::asio::any_io_executor) {
                return poll.auth.complete("http://example.com", "c", PendingAuthorization{"d", 60, 1});
              });
            }),
            "Zorvane origin must use HTTPS (HTTP is allowed only for localhost)");
  EXPECT_TRUE(poll.http->sent().empty());
}

// The session on disk before a refresh. Its name, picture and organization let the tests see what
// a refresh keeps and what it drops.
HumanSession stored() {
  return HumanSession{"https://o", "client", "old-acc", "old-ref", "u1", "a@example.com", "Ada", "pic", "org"};
}

// The answer has new tokens and a new email but no name or picture. The refreshed session keeps
// the stored name and picture, and its organization becomes empty because the answer carries none.
// The file is rewritten to match what is returned.
TEST(SessionRefresh, SendsTheStoredRefreshTokenAndKeepsNameAndPicture) {
  test::TempDir dir;
  const auto path = dir / "auth.json";
  write_session(path, stored());
  Poll poll;
  poll.http->answer(200, R"({"access_token":"new-acc","refresh_token":"new-ref","user":{"id":"u1","email":"b@x"}})");
  const HumanSession renewed =
      poll.runtime.block_on([&](async::asio::any_io_executor blocking) { return poll.auth.refresh(blocking, path); });
  EXPECT_EQ(renewed,
            (HumanSession{"https://o", "client", "new-acc", "new-ref", "u1", "b@x", "Ada", "pic", std::nullopt}));
  EXPECT_EQ(read_session(path), renewed);
  EXPECT_EQ(poll.http->sent().at(0).body, "client_id=client&grant_type=refresh_token&refresh_token=old-ref");
}

// With no session file, refresh fails with "not signed in", yet the lock file has been created and
// stays. After the later failed refreshes, the session file is byte-for-byte unchanged.
TEST(SessionRefresh, FailuresLeaveTheFileAndTheLockBehind) {
  test::TempDir dir;
  const auto path = dir / "state/auth.json";
  Poll poll;
  auto refresh = [&] {
    poll.runtime.block_on([&](async::asio::any_io_executor blocking) { return poll.auth.refresh(blocking, path); });
  };
  EXPECT_EQ(expect_error<util::Error>(refresh), "not signed in");
  EXPECT_TRUE(std::filesystem::exists(session_lock_path(path)));

  write_session(path, stored());
  const std::string before = test::read_file(path);
  poll.http->answer(400, "not json");
  EXPECT_EQ(expect_error<util::Error>(refresh), "failed to refresh WorkOS session: HTTP 400");
  poll.http->answer(401, R"({"error":"invalid_grant","message":"revoked"})");
  EXPECT_EQ(expect_error<util::Error>(refresh), "revoked");
  EXPECT_EQ(test::read_file(path), before);
}

// An HTTP client whose answer waits until the test lets it go.
class HeldHttp final : public HttpClient {
 public:
  // Signals that the request is in flight, then blocks on `release` through `run_blocking`, so the
  // wait does not hold the coroutine's executor. Only after release does it answer with tokens.
  async::Task<HttpResponse> send(HttpRequest) override {
    entered.set_value();
    auto waiting = [this] { release.get_future().wait(); };
    co_await async::run_blocking(co_await async::asio::this_coro::executor, waiting);
    co_return HttpResponse{200, {}, kTokens};
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// Runs twice: once the other writer signs out, once it signs in as someone else. Either way the
// other writer's result must be what remains on disk.
TEST(SessionRefresh, ASignInOrSignOutDuringARefreshWins) {
  HumanSession other = stored();
  other.access_token = "other-acc";
  other.user_email = "b@example.com";
  // What the other writer leaves: no session, or its own.
  for (const std::optional<HumanSession>& written : {std::optional<HumanSession>(), std::optional(other)}) {
    test::TempDir dir;
    const auto path = dir / "auth.json";
    write_session(path, stored());
    auto http = std::make_shared<HeldHttp>();
    CloudAuth auth(http, "https://idp.test");
    async::Runtime runtime(1, 2);
    std::future<void> entered = http->entered.get_future();
    // The refresh's own error, if any, is swallowed. Only the file's final content is checked.
    std::thread refreshing([&] {
      try {
        runtime.block_on([&](async::asio::any_io_executor blocking) { return auth.refresh(blocking, path); });
      } catch (const std::exception&) {
      }
    });
    // Makes sure the refresh is holding its request, and so the session lock, before the writer
    // starts.
    entered.wait();
    std::thread writing([&] {
      // The writer takes the same session lock, so it can only write after the refresh has let go
      // of it.
      SessionLock lock = lock_session(path);
      if (written) {
        write_session(path, *written);
      } else {
        delete_session(path);
      }
    });
    // Time for the writer to reach the lock and wait behind the refresh (without the lock it
    // would write now and the refresh would put its own session over it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    http->release.set_value();
    refreshing.join();
    writing.join();
    EXPECT_EQ(read_session(path), written);
  }
}

}  // namespace
}  // namespace zorvane::cloud_auth
