// The live session's history and numbering, the records' JSON, the registry's identities and the
// browser's commands, in-process.

#include "app/agent_sessions/discovery.hpp"
#include "app/agent_sessions/registry.hpp"
#include "app/agent_sessions/session.hpp"
#include "app/agent_sessions/socket.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zorvane::app::agent_sessions {
namespace {

using agent_runtime::WorkerEvent;

// Only the session of the pair is kept. These tests look at history and encoding, never at the
// command side.
std::shared_ptr<AgentSession> new_session(const std::string& id = "s1") {
  return AgentSession::new_runtime(id, "project", "claude", 1.5).first;
}

WorkerEvent worker_event(std::uint64_t seq, std::string type = "message.delta", std::string payload = "{}") {
  // Every worker event carries server_ms 1000.25, which the encoding tests expect back word for
  // word.
  return WorkerEvent{seq, 1000.25, std::move(type), json::RawJson{std::move(payload)}};
}

std::vector<std::uint64_t> seqs(const std::vector<EventRef>& events) {
  std::vector<std::uint64_t> out;
  for (const EventRef& event : events) out.push_back(event->seq());
  return out;
}

// Both ends are included: range(10, 60) gives 51 numbers.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

// The app's own events number on from the last seq held. In an empty session the first is 1; after
// worker event 100, the app's error gets 101. A worker event at or below the last seq (100 again,
// or 40) gives nullptr. Worker event 102 is still taken after the app's 101.
TEST(AgentSession, WorkerNumbersAreKeptAndTheAppsOwnEventsFollowThem) {
  auto session = new_session();
  EXPECT_EQ(session->publish("session.status", {{"status", "working"}})->seq(), 1u);
  auto fresh = new_session();
  ASSERT_NE(fresh->publish_worker(worker_event(100)), nullptr);
  EXPECT_EQ(fresh->publish("session.error", {{"message", "x"}})->seq(), 101u);
  // A replay after a reconnection: not newer than what is held.
  EXPECT_EQ(fresh->publish_worker(worker_event(100)), nullptr);
  EXPECT_EQ(fresh->publish_worker(worker_event(40)), nullptr);
  ASSERT_NE(fresh->publish_worker(worker_event(102)), nullptr);
  EXPECT_EQ(seqs(fresh->snapshot(0).events), (std::vector<std::uint64_t>{100, 101, 102}));
}

// Replayed 10..12 are dropped before broadcast and 13 is new, so the subscriber gets 1..13 once
// each and last_sequence ends at 13.
TEST(AgentSession, ADuplicateIsNeitherStoredNorBroadcast) {
  auto session = new_session();
  auto receiver = session->subscribe();
  for (std::uint64_t seq = 1; seq <= 12; ++seq) session->publish_worker(worker_event(seq));
  for (std::uint64_t seq = 10; seq <= 13; ++seq) session->publish_worker(worker_event(seq));
  std::vector<std::uint64_t> received;
  while (auto item = receiver.try_recv()) received.push_back(item->value->seq());
  EXPECT_EQ(received, range(1, 13));
  EXPECT_EQ(session->last_sequence(), 13u);
}

// One event past the limit pushes out seq 1. snapshot(0) asks for everything, so it reports
// truncation but not a reset.
TEST(AgentSession, TheHistoryKeepsTheNewestFiftyThousand) {
  auto session = new_session();
  for (std::uint64_t seq = 1; seq <= kHistoryLimit + 1; ++seq) session->publish_worker(worker_event(seq));
  const Snapshot all = session->snapshot(0);
  ASSERT_EQ(all.events.size(), kHistoryLimit);
  EXPECT_EQ(all.events.front()->seq(), 2u);
  EXPECT_EQ(all.events.back()->seq(), kHistoryLimit + 1);
  EXPECT_TRUE(all.history_truncated);
  EXPECT_FALSE(all.reset);
}

// Events are held for as long as the history keeps them: each one's JSON must cost about its
// length, not the spare room of a string grown in place.
TEST(AgentSession, StoredEventsCostLittleMoreThanTheirEncodedBytes) {
  auto session = new_session();
  const std::string filler(200, 'x');
  // The events are built before the first reading so that only what publishing stores is measured.
  // Each payload is about 220 bytes, and the stored JSON adds the seq, time and type.
  std::vector<WorkerEvent> events;
  for (std::uint64_t seq = 1; seq <= 10000; ++seq) {
    events.push_back(
        worker_event(seq, "bench.event", R"({"n":)" + std::to_string(seq) + R"(,"text":")" + filler + "\"}"));
  }
  // In glibc's mallinfo2, uordblks counts heap bytes in use and hblkhd bytes in mmapped blocks.
  // Their sum covers both kinds of allocation.
  const struct mallinfo2 before = ::mallinfo2();
  std::size_t encoded = 0;
  for (const WorkerEvent& event : events) encoded += session->publish_worker(event)->json().size();
  const struct mallinfo2 after = ::mallinfo2();
  const double growth =
      static_cast<double>(after.uordblks + after.hblkhd) - static_cast<double>(before.uordblks + before.hblkhd);
  // The shared record, its history slot and the allocator's rounding come on top.
  EXPECT_LE(growth, 1.75 * static_cast<double>(encoded));
}

// held holds 10..60. Position 5 is below 9, so 6..9 are gone and the snapshot resets. Position 9
// is just before 10, so there is no reset. Position 0 asks for the whole history, and 60 or
// anything beyond gives nothing. Every row on held reports truncation and none on the empty
// session does.
TEST(AgentSession, SnapshotsStartAfterThePositionOrResetWhenEventsWereLost) {
  auto held = new_session();
  for (std::uint64_t seq = 10; seq <= 60; ++seq) held->publish_worker(worker_event(seq));
  auto empty = new_session();
  const struct {
    std::shared_ptr<AgentSession> session;
    std::uint64_t after;
    std::vector<std::uint64_t> events;
    bool reset;
    bool truncated;
  } rows[] = {
      {held, 0, range(10, 60), false, true},
      {held, 5, range(10, 60), true, true},
      {held, 9, range(10, 60), false, true},
      {held, 30, range(31, 60), false, true},
      {held, 60, {}, false, true},
      {held, 500, {}, false, true},
      {held, std::numeric_limits<std::uint64_t>::max(), {}, false, true},
      {empty, 0, {}, false, false},
      {empty, 7, {}, false, false},
  };
  for (const auto& row : rows) {
    const Snapshot snapshot = row.session->snapshot(row.after);
    EXPECT_EQ(seqs(snapshot.events), row.events) << "after " << row.after;
    EXPECT_EQ(snapshot.reset, row.reset) << "after " << row.after;
    EXPECT_EQ(snapshot.history_truncated, row.truncated) << "after " << row.after;
  }
}

// Only a session.status event whose payload is an object with the string status "closed" or
// "error" ends the session. A numeric status, another event type or a bare string payload does
// not.
TEST(AgentSession, OnlyAClosedOrErrorStatusEndsTheSession) {
  const struct {
    std::string type;
    std::string payload;
    bool ends;
  } rows[] = {
      {"session.status", R"({"status":"closed"})", true},
      {"session.status", R"({"status":"error","detail":"x"})", true},
      {"session.status", R"({"status":"working"})", false},
      {"session.status", R"({"status":7})", false},
      {"session.error", R"({"status":"closed"})", false},
      {"session.status", R"("closed")", false},
  };
  for (const auto& row : rows) {
    auto session = new_session();
    session->publish_worker(worker_event(1, row.type, row.payload));
    EXPECT_EQ(session->ended(), row.ends) << row.type << " " << row.payload;
  }
}

// The word stays "working": a non-status event's status field and a status event with no status
// key are both passed over.
TEST(AgentSession, CurrentStatusSkipsStatusEventsWithoutAWord) {
  auto session = new_session();
  EXPECT_EQ(session->current_status(), std::nullopt);
  session->publish_worker(worker_event(1, "session.status", R"({"status":"working"})"));
  session->publish_worker(worker_event(2, "message.delta", R"({"status":"nope"})"));
  session->publish_worker(worker_event(3, "session.status", R"({"detail":"no word"})"));
  EXPECT_EQ(session->current_status(), "working");
}

// The list reloads when a batch changes the status word, and only then.
TEST(AgentSession, ABatchSaysWhetherItChangedTheStatusWord) {
  auto session = new_session();
  const std::vector<WorkerEvent> working{worker_event(1), worker_event(2, "session.status", R"({"status":"working"})")};
  EXPECT_TRUE(session->publish_worker_events(working));
  // Only the detail changed and the word stayed "working", so the batch reports no change.
  const std::vector<WorkerEvent> same{worker_event(3, "session.status", R"({"status":"working","detail":"x"})"),
                                      worker_event(4)};
  EXPECT_FALSE(session->publish_worker_events(same));
  // Replayed after a reconnection: nothing stored, nothing changed.
  EXPECT_FALSE(session->publish_worker_events(working));
  const std::vector<WorkerEvent> round_trip{worker_event(5, "session.status", R"({"status":"blocked"})"),
                                            worker_event(6, "session.status", R"({"status":"working"})")};
  // The word goes to blocked and back to working within one batch and still counts as a change. So
  // the result reflects the events in the batch, not just a before-and-after comparison.
  EXPECT_TRUE(session->publish_worker_events(round_trip));
  EXPECT_EQ(session->current_status(), "working");
}

// The flood pushes event 1 out of the history, yet the status word it set is still reported.
TEST(AgentSession, TheStatusOutlivesTheHistoryThatSaidIt) {
  auto session = new_session();
  session->publish_worker(worker_event(1, "session.status", R"({"status":"idle"})"));
  std::vector<WorkerEvent> flood;
  for (std::uint64_t seq = 2; seq <= kHistoryLimit + 1; ++seq) flood.push_back(worker_event(seq));
  session->publish_worker_events(flood);
  ASSERT_EQ(session->snapshot(0).events.front()->seq(), 2u);
  EXPECT_EQ(session->current_status(), "idle");
}

// Worker events are encoded with seq, server_ms, type and payload in that order. Within `images`,
// only objects with an artifact_id get a url: an existing url is replaced, and the session id goes
// in percent-encoded, so "s 1" becomes "s%201". Other entries and 2.0 stay as written, and the
// word images inside a string changes nothing.
TEST(AgentSession, EventsAreEncodedOnceInTheirKeyOrderWithImageUrls) {
  auto session = new_session("s 1");
  const EventRef event = session->publish_worker(worker_event(
      3, "tool.result", R"({"images":[{"artifact_id":"x","url":"old"},{"media_type":"image/png"},5],"n":2.0})"));
  EXPECT_EQ(event->json(),
            R"({"seq":3,"server_ms":1000.25,"type":"tool.result","payload":{"images":[{"artifact_id":"x",)"
            R"("url":"/api/agent-sessions/s%201/artifacts/x"},{"media_type":"image/png"},5],"n":2.0}})");
  const EventRef plain = session->publish_worker(worker_event(4, "text", R"({"text":"a \"images\" word"})"));
  EXPECT_EQ(plain->json(), R"({"seq":4,"server_ms":1000.25,"type":"text","payload":{"text":"a \"images\" word"}})");
  const EventRef own = session->publish("session.status", {{"status", "closed"}, {"detail", "Session ended"}});
  EXPECT_EQ(nlohmann::json::parse(own->json())["payload"],
            (nlohmann::json{{"status", "closed"}, {"detail", "Session ended"}}));
}

// Only a top-level `images` array is looked at, and artifact_id must be a string. A top-level
// array payload stays as it is. The url is appended after the existing keys because ordered_json
// keeps insertion order.
TEST(ArtifactUrls, OnlyImageReferencesGainAUrl) {
  const struct {
    std::string payload;
    std::string expected;
  } rows[] = {
      {R"({"images":[{"artifact_id":"x"},{"id":1},3]})",
       R"({"images":[{"artifact_id":"x","url":"/api/agent-sessions/s%201/artifacts/x"},{"id":1},3]})"},
      {R"({"images":[{"artifact_id":7}]})", R"({"images":[{"artifact_id":7}]})"},
      {R"({"images":[]})", R"({"images":[]})"},
      {R"({"images":"x"})", R"({"images":"x"})"},
      {R"({"text":"x"})", R"({"text":"x"})"},
      {R"([{"artifact_id":"x"}])", R"([{"artifact_id":"x"}])"},
  };
  for (const auto& row : rows) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(row.payload);
    add_live_artifact_urls(payload, "s 1");
    EXPECT_EQ(payload.dump(), row.expected);
  }
}

// For codex, ready_info gives can_rewind false and no modes; for claude, can_rewind is true with
// three modes. Times are written with a fraction (0.0). detail and status appear only when set and
// come after created_at_ms, with the ellipsis written as raw UTF-8.
TEST(AgentSessionInfo, LeavesOutAbsentKeysAndWritesTimesWithAFraction) {
  AgentSessionInfo info = ready_info("id", "name", "codex", 0);
  EXPECT_EQ(json::to_compact(info),
            R"({"id":"id","name":"name","provider":"codex","capabilities":{"can_send":true,"can_interrupt":true,)"
            R"("can_steer_while_working":true,"has_message_deltas":true,"has_tool_events":true,)"
            R"("has_permissions":true,"has_usage":true,"can_rewind":false,"rewind_modes":[]},)"
            R"("lifecycle":"ready","created_at_ms":0.0})");
  info = ready_info("id", "name", "claude", 1700000000123.5);
  info.lifecycle = SessionLifecycle::Starting;
  info.detail = "Preparing agent\u2026";
  info.status = "connecting";
  const nlohmann::json written = nlohmann::json::parse(json::to_compact(info));
  EXPECT_EQ(written["capabilities"]["rewind_modes"],
            (nlohmann::json{"conversation_and_files", "conversation", "files"}));
  EXPECT_EQ(written["capabilities"]["can_rewind"], true);
  EXPECT_EQ(written["lifecycle"], "starting");
  EXPECT_NE(json::to_compact(info).find(R"("detail":"Preparing agent…","status":"connecting"})"), std::string::npos);
}

// NaN is written as null, and whole numbers carry .0. snapshot_frame at position 1 holds only
// event 2 and is followed by both flags.
TEST(SessionFrames, AreCompactWithTheirTypeFirst) {
  EXPECT_EQ(pong_frame(5, 1.5), R"({"type":"pong","client_ms":5.0,"server_ms":1.5})");
  EXPECT_EQ(pong_frame(std::nan(""), 2), R"({"type":"pong","client_ms":null,"server_ms":2.0})");
  EXPECT_EQ(error_frame("bad \"x\""), R"({"type":"error","message":"bad \"x\""})");
  auto session = new_session();
  session->publish_worker(worker_event(1));
  session->publish_worker(worker_event(2));
  const Snapshot snapshot = session->snapshot(0);
  const std::string event_1 = R"({"seq":1,"server_ms":1000.25,"type":"message.delta","payload":{}})";
  const std::string event_2 = R"({"seq":2,"server_ms":1000.25,"type":"message.delta","payload":{}})";
  EXPECT_EQ(events_frame(snapshot.events), R"({"type":"events","events":[)" + event_1 + "," + event_2 + "]}");
  EXPECT_EQ(snapshot_frame(session->info(), session->snapshot(1)),
            R"({"type":"snapshot","session":)" + json::to_compact(session->info()) + R"(,"events":[)" + event_2 +
                R"(],"reset":false,"history_truncated":false})");
}

// What a browser message becomes on the session's command queue.
std::string queued(const std::string& text) {
  // runtime_command has three outcomes: monostate when there is nothing to queue, a string
  // refusal, or a runtime command, which is shown here in its compact JSON.
  const ClientCommand command = json::decode<ClientCommand>(text);
  auto runtime = runtime_command(command);
  if (std::holds_alternative<std::monostate>(runtime)) return "<nothing>";
  if (auto* refusal = std::get_if<std::string>(&runtime)) return "refused: " + *refusal;
  return json::to_compact(std::get<agent_runtime::RuntimeCommand>(runtime));
}

// Text is trimmed and an empty message_id is kept. Text made only of whitespace, U+3000 and
// newline included, queues nothing. Unknown keys are dropped, and output keys come type first
// whatever the input order.
TEST(ClientCommands, BecomeRuntimeCommands) {
  const struct {
    std::string sent;
    std::string queued;
  } rows[] = {
      {R"({"type":"send_message","text":" hello ","message_id":"m1"})",
       R"({"type":"send_message","text":"hello","message_id":"m1"})"},
      {R"({"type":"send_message","text":"hi","message_id":""})",
       R"({"type":"send_message","text":"hi","message_id":""})"},
      {R"({"type":"send_message","text":" \u3000\n "})", "<nothing>"},
      {R"({"type":"interrupt","extra":1})", R"({"type":"interrupt"})"},
      {R"({"mode":"files","type":"rewind","message_id":"m2"})",
       R"({"type":"rewind","message_id":"m2","mode":"files"})"},
      {R"({"type":"resolve_permission","permission_id":"p","allow":false})",
       R"({"type":"resolve_permission","permission_id":"p","allow":false})"},
  };
  for (const auto& row : rows) EXPECT_EQ(queued(row.sent), row.queued) << row.sent;

  // A null message_id gets a generated one: "client-" followed by 36 characters.
  const std::string generated = queued(R"({"type":"send_message","text":"\t hello \n","message_id":null})");
  const nlohmann::json command = nlohmann::json::parse(generated);
  EXPECT_EQ(command["text"], "hello");
  const std::string id = command["message_id"];
  EXPECT_EQ(id.substr(0, 7), "client-");
  EXPECT_EQ(id.size(), 7u + 36u);
}

TEST(ClientCommands, AMessageLongerThanTheWorkersLineLimitIsRefused) {
  // 17 << 20 is 17 MiB, one MiB over the limit, so the message is refused rather than queued.
  const std::string big(17u << 20, 'a');
  EXPECT_EQ(queued(R"({"type":"send_message","text":")" + big + "\"}"),
            "refused: command exceeds the worker's 16 MiB line limit");
}

TEST(ClientCommands, UnreadableMessagesAreDecodeErrors) {
  // An unknown type, an unknown rewind mode, text after the object, a ping without client_ms, a
  // missing type and non-JSON each throw. A ping with client_ms decodes.
  for (const std::string text :
       {R"({"type":"dance"})", R"({"type":"rewind","message_id":"m","mode":"x"})", R"({"type":"interrupt"} trailing)",
        R"({"type":"ping"})", R"({"text":"x"})", "not json"}) {
    EXPECT_THROW(json::decode<ClientCommand>(text), json::DecodeError) << text;
  }
  const ClientCommand ping = json::decode<ClientCommand>(R"({"type":"ping","client_ms":5})");
  EXPECT_EQ(std::get<client_command::Ping>(ping).client_ms, 5.0);
}

// Every pending verb carries the StartCancel of its start and acts only when that is the token
// stored under the id. After raise(), fail_pending leaves the entry Starting and take removes it.
// A stale token can neither fail, remove nor complete the new start. Once an entry has failed,
// set_pending_detail leaves its detail alone.
TEST(AgentSessionRegistry, AStartActsOnlyOnItsOwnPendingEntry) {
  AgentSessionRegistry registry;
  AgentSessionInfo info = ready_info("s1", "n", "claude", 1);
  info.lifecycle = SessionLifecycle::Starting;
  auto first = std::make_shared<agent_runtime::service::StartCancel>();
  registry.insert_pending("s1", PendingSession{info, first});
  registry.set_pending_detail("s1", first, "step");
  EXPECT_EQ(registry.infos().pending.at(0).detail, "step");

  // Stopped by the browser: the flag is raised and the entry taken.
  first->raise();
  registry.fail_pending("s1", first, "late failure");
  EXPECT_EQ(registry.infos().pending.at(0).lifecycle, SessionLifecycle::Starting);
  ASSERT_TRUE(registry.take("s1"));
  EXPECT_TRUE(registry.infos().pending.empty());

  // Replaced by a new start under the same id: the old start's verbs leave it alone.
  auto second = std::make_shared<agent_runtime::service::StartCancel>();
  auto old = std::make_shared<agent_runtime::service::StartCancel>();
  registry.insert_pending("s1", PendingSession{info, second});
  registry.fail_pending("s1", old, "old failure");
  registry.remove_pending("s1", old);
  EXPECT_FALSE(registry.complete_pending("s1", old, RegisteredSession{new_session(), {}, std::nullopt}));
  ASSERT_EQ(registry.infos().pending.size(), 1u);
  EXPECT_EQ(registry.infos().pending.at(0).lifecycle, SessionLifecycle::Starting);
  EXPECT_EQ(registry.get("s1"), nullptr);

  registry.fail_pending("s1", second, "it failed");
  EXPECT_EQ(registry.infos().pending.at(0).lifecycle, SessionLifecycle::Failed);
  EXPECT_EQ(registry.infos().pending.at(0).detail, "it failed");
  registry.set_pending_detail("s1", second, "no longer starting");
  EXPECT_EQ(registry.infos().pending.at(0).detail, "it failed");
}

// A second insert_ready under the same id replaces the first. remove_if_session compares the
// session object itself, so the older pointer removes nothing.
TEST(AgentSessionRegistry, RemovesOnlyTheSameSessionObject) {
  AgentSessionRegistry registry;
  auto older = new_session();
  auto newer = new_session();
  registry.insert_ready("s1", RegisteredSession{older, {}, std::nullopt});
  registry.insert_ready("s1", RegisteredSession{newer, {}, std::nullopt});
  EXPECT_FALSE(registry.remove_if_session("s1", older.get()));
  EXPECT_EQ(registry.get("s1"), newer);
  EXPECT_TRUE(registry.remove_if_session("s1", newer.get()));
  EXPECT_EQ(registry.get("s1"), nullptr);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions

namespace zorvane::app::agent_sessions {
namespace {

// The registry's live record for r replaces the target r, taking its status and time 10. Pending p
// (5) comes next, then the targets at time 0, with the two named a before c named b.
TEST(SessionList, RegistryRecordsWinAndTheNewestComeFirst) {
  AgentSessionRegistry::Infos registry;
  AgentSessionInfo pending = ready_info("p", "pending", "claude", 5);
  pending.lifecycle = SessionLifecycle::Starting;
  registry.pending.push_back(pending);
  auto live = AgentSession::new_runtime("r", "live", "claude", 10).first;
  live->publish("session.status", {{"status", "working"}});
  registry.registered.emplace_back(live->info(), live);
  std::vector<SessionTarget> targets = {
      {ready_info("c", "b", "codex", 0), {}, {}},
      {ready_info("r", "live", "claude", 0), {}, {}},
      {ready_info("d", "a", "claude", 0), {}, {}},
      {ready_info("e", "a", "claude", 0), {}, {}},
  };
  std::vector<std::string> order;
  const std::vector<AgentSessionInfo> list = list_infos(registry, targets);
  for (const AgentSessionInfo& info : list) order.push_back(info.id);
  EXPECT_EQ(order, (std::vector<std::string>{"r", "p", "d", "e", "c"}));
  EXPECT_EQ(list[0].status, "working");
  EXPECT_EQ(list[0].created_at_ms, 10);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
