// The UI bridge's state in-process: how commands are numbered, queued, refused and ended, and
// which results a session keeps.

#include "app/ui_bridge/bridge.hpp"
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace zorvane::app::ui_bridge {
namespace {

class UiBridgeTest : public testing::Test {
 protected:
  // A command queue's receiving side is awaited on an event loop.
  template <class F>
  auto run(F body) {
    // The body runs to completion on the runtime; the executor argument is ignored.
    return runtime_.block_on([body = std::move(body)](asio::any_io_executor) { return body(); });
  }

  // Each call creates a new session for "agent", bound to the given client when one is passed.
  std::string join(std::optional<std::string> client = std::nullopt) {
    return bridge_.create_session("agent", std::move(client));
  }
  UiBridge::Registration connect(const std::string& client) { return bridge_.register_client(client); }
  std::variant<Command, Refused> input(const std::string& session, const std::string& client,
                                       nlohmann::json payload = nlohmann::json::object()) {
    return bridge_.dispatch(session, client, std::move(payload));
  }
  std::vector<CommandResult> results(const std::string& session) { return bridge_.results(session); }
  void answer(const std::string& client, std::uint64_t command_id, ResultStatus status = ResultStatus::Completed) {
    bridge_.record_result(client, command_id, status, nlohmann::json{{"ok", true}}, std::nullopt);
  }

  async::Runtime runtime_{1, 1};
  UiBridge bridge_;
};

// std::get throws if the dispatch was refused, which fails the calling test.
std::uint64_t id_of(const std::variant<Command, Refused>& queued) { return std::get<Command>(queued).command_id; }

TEST_F(UiBridgeTest, SessionIdsAreUiPrefixedUuidsAndJoiningTwiceGivesTwoSessions) {
  const std::string first = join();
  const std::string second = join();
  // 39 is the 3-character "ui_" prefix plus a 36-character UUID. The first dash follows 8 hex
  // digits, at index 11.
  EXPECT_EQ(first.size(), 39u);
  EXPECT_TRUE(first.starts_with("ui_"));
  EXPECT_EQ(first[3 + 8], '-');
  EXPECT_NE(first, second);
}

TEST_F(UiBridgeTest, ClientSelectionFollowsTheBindingAndTheNumberOfBrowsers) {
  const std::string unbound = join();
  const std::string bound = join("tab-b");
  auto selected = [&](const std::string& session) { return bridge_.selected_client(*bridge_.session(session)); };
  auto refusal = [](const std::variant<std::string, Refused>& chosen) {
    return std::pair(static_cast<int>(std::get<Refused>(chosen).status), std::get<Refused>(chosen).message);
  };
  // An unbound session takes the only connected client. A bound one waits for its own client and
  // answers 503 until it connects.
  EXPECT_EQ(refusal(selected(unbound)), std::pair(503, std::string("no Zorvane browser client is connected")));
  auto tab_a = connect("tab-a");
  EXPECT_EQ(std::get<std::string>(selected(unbound)), "tab-a");
  EXPECT_EQ(refusal(selected(bound)), std::pair(503, std::string("no Zorvane browser client is connected")));
  auto tab_b = connect("tab-b");
  // With two browsers connected, an unbound session cannot choose and is refused with 409.
  EXPECT_EQ(refusal(selected(unbound)),
            std::pair(409, std::string("multiple browser clients are connected; join with client_id")));
  EXPECT_EQ(std::get<std::string>(selected(bound)), "tab-b");
}

TEST_F(UiBridgeTest, CommandsCarryTheLastObservedRevisionAndIdsIncreaseWithGapsForRefusals) {
  const std::string session = join();
  auto tab = connect("tab");
  const std::variant<Command, Refused> first = input(session, "tab", 42);
  EXPECT_EQ(id_of(first), 1u);
  EXPECT_EQ(std::get<Command>(first).expected_revision, std::nullopt);
  EXPECT_EQ(std::get<Command>(first).payload, 42);
  // The dispatch to a disconnected client is refused but still uses up id 2, so the next command
  // gets 3.
  EXPECT_EQ(std::get<Refused>(input(session, "gone")).message, "Zorvane browser client disconnected");
  bridge_.record_observation("tab", 7, nlohmann::json{{"a", 1}});
  bridge_.record_observation("tab", 3, nlohmann::json{{"a", 2}});
  const std::variant<Command, Refused> third = input(session, "tab");
  EXPECT_EQ(id_of(third), 3u);
  // The last report wins, even with a lower revision.
  EXPECT_EQ(std::get<Command>(third).expected_revision, 3u);
}

TEST_F(UiBridgeTest, AFullQueueRefusesWithoutWaitingAndLeavesNothingPending) {
  const std::string session = join();
  auto tab = connect("tab");
  // Nothing receives from the queue, so exactly kQueueCapacity commands fill it.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(std::holds_alternative<Command>(input(session, "tab")));
  const std::variant<Command, Refused> refused = input(session, "tab");
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_EQ(static_cast<int>(std::get<Refused>(refused).status), 429);
  EXPECT_EQ(std::get<Refused>(refused).message, "Zorvane browser command queue is full");
  // The refused command (id 257) is not pending: its answer is dropped.
  answer("tab", kQueueCapacity + 1);
  EXPECT_TRUE(results(session).empty());
}

TEST_F(UiBridgeTest, OnlyThePendingCommandsOwnClientEndsItOnce) {
  const std::string session = join();
  auto tab_a = connect("tab-a");
  auto tab_b = connect("tab-b");
  const std::uint64_t id = id_of(input(session, "tab-a"));
  // An answer from a client that does not own the command is dropped.
  answer("tab-b", id);
  EXPECT_TRUE(results(session).empty());
  answer("tab-a", id, ResultStatus::Failed);
  // A second answer from the owner is ignored, so the kept status is the first one, Failed.
  answer("tab-a", id);
  std::vector<CommandResult> kept = results(session);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].status, ResultStatus::Failed);
  EXPECT_EQ(kept[0].client_id, "tab-a");
  // A fresh session starts with no results.
  EXPECT_TRUE(results(join()).empty());
}

TEST_F(UiBridgeTest, ASessionKeepsItsLatest256Results) {
  const std::string session = join();
  auto tab = connect("tab");
  for (int i = 0; i < 257; ++i) {
    const std::uint64_t id = id_of(input(session, "tab"));
    // Each command is received before it is answered, so the queue never fills across the 257
    // rounds.
    run([&]() -> async::Task<void> { co_await tab.commands.recv(); });
    answer("tab", id);
  }
  std::vector<CommandResult> kept = results(session);
  ASSERT_EQ(kept.size(), kResultLimit);
  // Answering 257 commands with a limit of 256 drops id 1, leaving ids 2 to 257.
  EXPECT_EQ(kept.front().command_id, 2u);
  EXPECT_EQ(kept.back().command_id, 257u);
}

TEST_F(UiBridgeTest, AReconnectionInterruptsAtOnceAndTheOldConnectionsEndLeavesTheNewOne) {
  const std::string session = join();
  auto old_tab = connect("tab");
  input(session, "tab");
  input(session, "tab");
  // Registering the same client id again interrupts the old connection's two pending commands
  // immediately.
  auto new_tab = connect("tab");
  std::vector<CommandResult> kept = results(session);
  ASSERT_EQ(kept.size(), 2u);
  for (const CommandResult& result : kept) {
    EXPECT_EQ(result.status, ResultStatus::Interrupted);
    EXPECT_EQ(result.error, (nlohmann::json{{"code", "client_disconnected"},
                                            {"message", "Browser client disconnected before completing the command"}}));
  }
  // The old queue reports closed once drained; the old connection's end changes nothing.
  EXPECT_EQ(run([&]() { return old_tab.commands.recv(); }), std::nullopt);
  bridge_.record_observation("tab", 5, nullptr);
  // Unregistering with the old connection id leaves the newer registration, and its observation,
  // in place.
  bridge_.unregister_client("tab", old_tab.connection_id);
  EXPECT_EQ(bridge_.client_ids(), std::vector<std::string>{"tab"});
  EXPECT_TRUE(bridge_.observation("tab").has_value());
  const std::uint64_t id = id_of(input(session, "tab"));
  // Ending the current connection interrupts its pending command and clears the client's
  // observation.
  bridge_.unregister_client("tab", new_tab.connection_id);
  kept = results(session);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.back().command_id, id);
  EXPECT_EQ(kept.back().status, ResultStatus::Interrupted);
  EXPECT_FALSE(bridge_.observation("tab").has_value());
}

}  // namespace
}  // namespace zorvane::app::ui_bridge
