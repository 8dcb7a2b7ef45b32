// The realtime stream in-process, against a page that records what it is sent and can be held
// in a send, as a browser that stopped reading holds the socket.

#include "app/realtime/stream.hpp"
#include "async/condition.hpp"
#include "async/runtime.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::app::realtime {
namespace {

using namespace std::chrono_literals;

// Each send waits on gate_ until open_ is set and then records the text parsed as JSON, while
// receive waits until closed_, so the stream sees no message from the page until leave().
class RecordingPage final : public Page {
 public:
  async::Task<bool> send(std::string text) override {
    // While held, the stream is stuck in this send and cannot take further events, so anything
    // published meanwhile piles up behind it.
    co_await gate_.wait([&] { return open_; });
    std::lock_guard lock(mutex_);
    sent_.push_back(nlohmann::json::parse(text));
    co_return true;
  }
  async::Task<std::optional<http::WebSocketMessage>> receive() override {
    co_await gate_.wait([&] { return closed_; });
    co_return std::nullopt;
  }
  async::Task<void> close() override { co_return; }

  // Holds the next sends until release().
  void hold() {
    // The flags are written only inside gate_.update, the same condition that send and receive
    // wait on.
    gate_.update([&] { open_ = false; });
  }
  void release() {
    gate_.update([&] { open_ = true; });
  }
  // The page goes away: the stream ends.
  void leave() {
    gate_.update([&] { closed_ = true; });
  }
  std::vector<nlohmann::json> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The types sent, without heartbeats.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& message : sent()) {
      // Filtering heartbeats keeps the counts and indexes in the tests independent of the
      // heartbeat timer.
      if (message["type"] != "heartbeat") out.push_back(message);
    }
    return out;
  }

 private:
  async::Condition gate_;
  bool open_ = true;
  bool closed_ = false;
  // The mutex is needed because sends run on the runtime's threads while the test thread reads
  // sent_.
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sent_;
};

class RealtimeStream : public testing::Test {
 protected:
  // With the default hour, only the heartbeat sent at once appears during a test; ended_ becomes
  // ready when serve_events returns.
  void start(std::chrono::steady_clock::duration heartbeat = 1h) {
    ended_ = asio::co_spawn(asio::make_strand(runtime_.executor()), serve_events(page_, events_, files_, heartbeat),
                            asio::use_future);
  }
  // The order matters: release lets a held send finish, leave ends the pending receive, and only
  // then can get() wait for the stream and rethrow any exception it ended with.
  void TearDown() override {
    page_->release();
    page_->leave();
    if (ended_.valid()) ended_.get();
  }

  async::Runtime runtime_{2, 1};
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
  EventBus events_{kEventBusCapacity};
  std::shared_ptr<workspace::FileService> files_ = std::make_shared<workspace::FileService>("/");
  std::future<void> ended_;
};

TEST_F(RealtimeStream, ReadyWithTheRevisionThenAHeartbeatAtOnceThenEachNameAndBatch) {
  // Each reset raises the revision by one: after this single reset the ready message carries 2,
  // and the deletion below becomes batch 3.
  files_->publish_reset();
  start();
  ASSERT_TRUE(test::eventually([&] { return page_->sent().size() >= 2; }, 10s));
  EXPECT_EQ(page_->sent()[0], (nlohmann::json{{"type", "ready"}, {"filesystem_revision", 2}}));
  EXPECT_EQ(page_->sent()[1], (nlohmann::json{{"type", "heartbeat"}}));
  for (AppEvent event :
       {AppEvent::RuntimeChanged, AppEvent::RunsChanged, AppEvent::AgentSessionsChanged, AppEvent::SessionsChanged}) {
    events_.send(event);
  }
  files_->publish_changes({workspace::FileChange{.path = "a.txt", .kind = workspace::ChangeKind::Deleted}});
  // Six messages are ready, the four names and one files batch.
  ASSERT_TRUE(test::eventually([&] { return page_->messages().size() >= 6; }, 10s));
  std::vector<nlohmann::json> got = page_->messages();
  EXPECT_EQ(got[1]["event"], "runtime.changed");
  EXPECT_EQ(got[2]["event"], "runs.changed");
  EXPECT_EQ(got[3]["event"], "agent-sessions.changed");
  EXPECT_EQ(got[4]["event"], "sessions.changed");
  EXPECT_EQ(
      got[5],
      nlohmann::json::parse(
          R"({"type":"files","batch":{"revision":3,"reset":false,"changes":[{"path":"a.txt","kind":"deleted"}]}})"));
}

TEST_F(RealtimeStream, APageThatFellBehindGetsOneResetAndNoMoreThanTheBacklog) {
  start();
  ASSERT_TRUE(test::eventually([&] { return page_->sent().size() >= 2; }, 10s));
  // The hold comes only after ready and the first heartbeat, so those two are never caught behind
  // it.
  page_->hold();
  events_.send(AppEvent::RunsChanged);  // taken, then held in the send
  // In one send: sent one by one, a forwarder scheduled between them could fall behind twice.
  std::vector<AppEvent> burst(100, AppEvent::RuntimeChanged);
  events_.send_all(burst);
  // Three hundred resets take the revision from 1 to 301, the value awaited below.
  for (int i = 0; i < 300; ++i) files_->publish_reset();
  page_->release();
  ASSERT_TRUE(test::eventually(
      [&] {
        std::vector<nlohmann::json> got = page_->messages();
        // Waiting for the batch at revision 301 means everything queued during the hold has been
        // delivered.
        return !got.empty() && got.back()["type"] == "files" && got.back()["batch"]["revision"] == 301;
      },
      10s));
  std::size_t resets = 0, names = 0, filesystem_resets = 0, batches = 0;
  for (const nlohmann::json& message : page_->messages()) {
    if (message["type"] == "change") (message["event"] == "reset" ? resets : names) += 1;
    if (message["type"] == "filesystem_reset") ++filesystem_resets;
    if (message["type"] == "files") ++batches;
  }
  EXPECT_EQ(resets, 1u);
  // The bound is the RunsChanged held in the send plus at most a full bus of names after the
  // single reset.
  EXPECT_LE(names, 1u + kEventBusCapacity);
  EXPECT_EQ(filesystem_resets, 1u);
  EXPECT_LE(batches, workspace::FileService::kBatchCapacity + 1);
}

}  // namespace
}  // namespace zorvane::app::realtime
