// Agent sessions through the real `zorvane app`: the stand-in Claude behind real workers and the
// daemon, a WebSocket client playing the browser, sessions started by `zorvane claude` found by
// discovery.

#include "app_client.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/json_lines.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/ws_client.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test gets its own temporary folder, which holds a project directory, the scenario file and
// the XDG runtime folder. start() launches the app against them, and the helpers below drive it
// over HTTP and WebSocket.
class AgentSessionsApp : public testing::Test {
 protected:
  AgentSessionsApp() {
    fs::create_directories(dir_ / "project");
    // Resolved to its canonical form before the app is given it as the project folder.
    project_ = fs::canonical(dir_ / "project");
  }
  // Workers outlive the app and its daemon; those this test started end with it.
  ~AgentSessionsApp() override {
    if (app_) {
      // Runs only when an app was started. Every worker.json under its world is read; a file that
      // is not valid JSON parses to a discarded value, which is_object() skips.
      for (const auto& entry : fs::recursive_directory_iterator(app_->dir().path())) {
        if (entry.path().filename() != "worker.json") continue;
        const Json worker = Json::parse(util::read_file(entry.path()), nullptr, false);
        // A negative pid makes kill() target the whole process group. Groups 0 and 1 are skipped,
        // because kill(0) would hit the test's own group and kill(-1) every process it may signal.
        if (worker.is_object() && worker["process_group"].get<pid_t>() > 1)
          ::kill(-worker["process_group"].get<pid_t>(), SIGKILL);
      }
    }
  }

  // The scripted programs' own variables, plus a private Claude config folder, a fixed OAuth token
  // and the runtime folder. The scenario path is added only when start() was given a scenario.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto all = stand_ins_.env();
    all.push_back({"CLAUDE_CONFIG_DIR", (dir_ / "claude-config").string()});
    all.push_back({"CLAUDE_CODE_OAUTH_TOKEN", "token-for-tests"});
    all.push_back({"XDG_RUNTIME_DIR", (dir_ / "xdg").string()});
    if (scenario_) all.push_back({"STANDIN_CLAUDE_SCENARIO", (dir_ / "scenario.json").string()});
    return all;
  }
  // The scenario is written and scenario_ set before the app is spawned, because env() reads
  // scenario_ while building the app's environment. A failed start returns from here with the
  // app's standard error in the failure message.
  void start(std::optional<Json> scenario = std::nullopt) {
    fs::create_directories(dir_ / "xdg");
    if (scenario) std::ofstream(dir_ / "scenario.json") << scenario->dump();
    scenario_ = scenario.has_value();
    app_.emplace(std::vector<std::string>{project_.string(), "--no-open"}, env());
    ASSERT_TRUE(app_->started()) << app_->err();
  }

  // A non-empty body gets a Content-Type header, application/json unless told otherwise; an empty
  // body sends none.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& content_type = "application/json") {
    HttpCall c{.method = method, .target = target, .body = body};
    if (!body.empty()) c.headers.emplace_back("Content-Type", content_type);
    return http_call("127.0.0.1", app_->port(), c);
  }
  // Expects a 200 answer; a body that is not JSON comes back as a discarded value rather than
  // throwing.
  Json list() {
    const HttpAnswer answer = call("GET", "/api/agent-sessions");
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return Json::parse(answer.body(), nullptr, false);
  }
  // Returns the listed object whose id matches, or JSON null, which callers test with is_object().
  Json listed(const std::string& id) {
    for (const Json& info : list()) {
      if (info.is_object() && info["id"] == id) return info;
    }
    return nullptr;
  }
  // Expects 202; unlike list(), this parse throws on a body that is not JSON.
  std::string create() {
    const HttpAnswer answer = call("POST", "/api/agent-sessions", "{}");
    EXPECT_EQ(answer.result_int(), 202) << answer.body();
    return Json::parse(answer.body())["id"];
  }
  // Polls for up to 90 seconds until the session's listed lifecycle equals the given one.
  bool becomes(const std::string& id, const std::string& lifecycle) {
    return eventually([&] { return listed(id).value("lifecycle", "") == lifecycle; }, 90s);
  }
  // The query, such as "?after=5", is appended as given to the session's stream path.
  std::unique_ptr<WsClient> open(const std::string& id, const std::string& query = "") {
    return WsClient::connect("127.0.0.1", app_->port(), "/api/agent-sessions/" + id + "/stream" + query);
  }

  // Events until one matches `until`, each appended to `events`; the frames read for them. What a
  // frame held after the match is kept for the next call on that socket.
  int read_until(WsClient& ws, std::vector<Json>& events, const std::function<bool(const Json&)>& until) {
    // Leftovers are keyed by the socket's address and kept across calls, so events that came in
    // the same frame as an earlier match are not lost.
    std::deque<Json>& held = held_[&ws];
    int frames = 0;
    for (;;) {
      // Held events are drained first; another frame is read only when none is left.
      while (!held.empty()) {
        events.push_back(std::move(held.front()));
        held.pop_front();
        if (until(events.back())) return frames;
      }
      Json frame;
      // Each frame gets 60 seconds. On a timeout or closed socket, the events seen so far are
      // printed and the exception is passed on, which ends the test.
      try {
        frame = ws.read_json(60s);
      } catch (const std::exception&) {
        std::string seen;
        for (const Json& event : events) seen += event.dump() + "\n";
        ADD_FAILURE() << "the awaited event did not come; seen:\n" << seen;
        throw;
      }
      ++frames;
      // Frames such as pong or error are counted but carry no events, so they are skipped.
      if (frame["type"] != "events" && frame["type"] != "snapshot") continue;
      for (Json& event : frame["events"]) held.push_back(std::move(event));
    }
  }

  // The next frame that is not a batch of events.
  static Json reply(WsClient& ws) {
    // Event batches that arrive between a command and its answer are thrown away, not held; a
    // snapshot or any other frame type is returned.
    for (;;) {
      Json frame = ws.read_json(60s);
      if (frame["type"] != "events") return frame;
    }
  }

  // The outcome of the only run.json of the app's world (agents' own records left out).
  std::string run_outcome() const {
    // The first run.json outside an agents folder is taken. Directory order is unspecified, so
    // this relies on the world holding only one.
    for (const auto& entry : fs::recursive_directory_iterator(app_->dir().path())) {
      if (entry.path().filename() != "run.json" || entry.path().string().find("/agents/") != std::string::npos)
        continue;
      const Json run = Json::parse(util::read_file(entry.path()));
      return run.value("outcome", "");
    }
    // Returned while no such file exists, so eventually() keeps polling and failure messages show
    // why.
    return "<no run>";
  }

  TempDir dir_;
  // Only the claude program comes from the scripted set; its log is read later to see what it
  // received.
  StandInPrograms stand_ins_{{"claude"}};
  fs::path project_;
  bool scenario_ = false;
  std::optional<AppProcess> app_;
  // Events read past a match, one queue per open socket; see read_until().
  std::map<const WsClient*, std::deque<Json>> held_;
};

// The create answer already shows the session as starting, with a preparing detail; the detail is
// gone once the session is ready.
TEST_F(AgentSessionsApp, ACreatedSessionIsListedAtOnceAndComesUp) {
  start();
  const HttpAnswer created = call("POST", "/api/agent-sessions", "{}");
  ASSERT_EQ(created.result_int(), 202) << created.body();
  const Json info = Json::parse(created.body());
  EXPECT_EQ(info["name"], "project");
  EXPECT_EQ(info["provider"], "claude");
  EXPECT_EQ(info["lifecycle"], "starting");
  EXPECT_EQ(info["detail"], "Preparing agent\u2026");
  EXPECT_EQ(info["status"], "connecting");
  // Only the id's length, 36 characters, is checked.
  EXPECT_EQ(info["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(listed(info["id"]).is_object());
  ASSERT_TRUE(becomes(info["id"], "ready")) << list() << app_->err();
  EXPECT_FALSE(listed(info["id"]).contains("detail"));

  // Any object, or an empty array, creates alike; other bodies create nothing.
  EXPECT_EQ(call("POST", "/api/agent-sessions", "[]").result_int(), 202);
  EXPECT_EQ(call("POST", "/api/agent-sessions", R"({"x":1})").result_int(), 202);
  // A JSON string and an array with members are well-formed but answered 422; malformed JSON is
  // 400, and a non-JSON content type is 415.
  EXPECT_EQ(call("POST", "/api/agent-sessions", R"("text")").result_int(), 422);
  EXPECT_EQ(call("POST", "/api/agent-sessions", "[1]").result_int(), 422);
  EXPECT_EQ(call("POST", "/api/agent-sessions", "[1").result_int(), 400);
  EXPECT_EQ(call("POST", "/api/agent-sessions", "{}", "text/plain").result_int(), 415);
  // Three sessions exist: the first, plus those created by [] and {"x":1}.
  EXPECT_EQ(list().size(), 3u);
  for (const Json& session : list()) {
    EXPECT_EQ(call("DELETE", "/api/agent-sessions/" + session["id"].get<std::string>()).result_int(), 204);
  }
  // Removal is awaited with eventually() rather than checked once.
  EXPECT_TRUE(eventually([&] { return list().empty(); }));
}

TEST_F(AgentSessionsApp, TheSocketReplaysStreamsAndSteersTheSession) {
  // Every turn, whatever the message, answers "Hi there" split into 8 deltas.
  start(Json{{"turns", {{"*", Json::array({Json{{"text", "Hi there"}, {"deltas", 8}}})}}}});
  const std::string id = create();
  ASSERT_TRUE(becomes(id, "ready")) << list() << app_->err();
  auto ws = open(id);
  const Json snapshot = ws->read_json(30s);
  ASSERT_EQ(snapshot["type"], "snapshot") << snapshot;
  EXPECT_EQ(snapshot["session"]["id"], id);
  EXPECT_EQ(snapshot["reset"], false);

  // The spaces around hello are expected to be trimmed: the user-message delta checked below is
  // exactly "hello".
  ws->send_json({{"type", "send_message"}, {"text", " hello "}});
  // The snapshot's events start the list, so the seq check below covers both the replay and the
  // live stream.
  std::vector<Json> events = snapshot["events"].get<std::vector<Json>>();
  bool turn_ended = false;
  // The turn is over once its usage is reported and the session is idle again.
  const int frames = read_until(*ws, events, [&turn_ended](const Json& event) {
    turn_ended = turn_ended || event["type"] == "usage.updated";
    return turn_ended && event["type"] == "session.status" && event["payload"].value("status", "") == "idle";
  });
  std::vector<std::uint64_t> seqs;
  for (const Json& event : events) seqs.push_back(event["seq"]);
  // Each seq must be one above the previous, e.g. 12, 13, 14, across snapshot and stream alike.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << Json(events);
  // Fewer frames than streamed events shows that some frame carried several events; e.g. 20 events
  // in 6 frames passes, 20 in 20 fails.
  EXPECT_LT(frames, static_cast<int>(events.size() - snapshot["events"].size()));
  bool user_message = false;
  for (const Json& event : events) {
    if (event["type"] == "message.delta" && event["payload"]["delta"] == "hello") {
      const std::string message_id = event["payload"]["message_id"];
      // A message the client sent without an id gets "client-" plus 36 more characters, 43 in all.
      EXPECT_EQ(message_id.substr(0, 7), "client-");
      EXPECT_EQ(message_id.size(), 43u);
      user_message = true;
    }
  }
  EXPECT_TRUE(user_message) << Json(events);
  bool received = false;
  // The scripted claude logs each received line as text or as parsed JSON, so both forms are
  // searched for the quoted "hello".
  for (const Json& logged : test::read_json_lines(stand_ins_.log())) {
    if (logged.value("program", "") != "claude-received") continue;
    const Json& got = logged["line"];
    if ((got.is_string() ? got.get<std::string>() : got.dump()).find("\"hello\"") != std::string::npos) received = true;
  }
  EXPECT_TRUE(received);

  // Mistakes get an "error" frame and the socket stays usable.
  for (const std::string bad : {R"({"type":"dance"})", R"({"type":"rewind","message_id":"m","mode":"x"})",
                                R"({"type":"interrupt"} trailing)"}) {
    ws->send_text(bad);
    EXPECT_EQ(reply(*ws)["type"], "error") << bad;
  }
  // A binary frame gets no answer, so the next non-event reply must be the pong.
  ws->send_binary("ignored");
  ws->send_json({{"type", "ping"}, {"client_ms", 5}});
  const Json pong = reply(*ws);
  EXPECT_EQ(pong["type"], "pong");
  // client_ms must come back as the same number.
  EXPECT_EQ(pong["client_ms"], 5.0);
  // 17u << 20 bytes is 17 MiB, one MiB over the limit, and must be refused with exactly this error
  // frame.
  ws->send_text(R"({"type":"send_message","text":")" + std::string(17u << 20, 'a') + "\"}");
  EXPECT_EQ(reply(*ws), (Json{{"type", "error"}, {"message", "command exceeds the worker's 16 MiB line limit"}}));

  // A second socket after the newest seq gets only what comes later.
  const std::uint64_t last = seqs.back();
  // Opened with after set to the last seq read, its first frame must hold an empty events array.
  auto later = open(id, "?after=" + std::to_string(last));
  const Json empty = later->read_json(30s);
  EXPECT_EQ(empty["events"], Json::array());

  // A stop: 204, the open sockets hear the end, the run says "stopped".
  EXPECT_EQ(call("DELETE", "/api/agent-sessions/" + id).result_int(), 204);
  std::vector<Json> closing;
  // Read from the second socket only, so every event it gives must lie after the cursor.
  read_until(*later, closing, [](const Json& event) {
    return event["type"] == "session.status" && event["payload"].value("status", "") == "closed";
  });
  for (const Json& event : closing) EXPECT_GT(event["seq"].get<std::uint64_t>(), last);
  // Polled with eventually() until the run's outcome reads stopped.
  EXPECT_TRUE(eventually([&] { return run_outcome() == "stopped"; })) << run_outcome();
  EXPECT_TRUE(list().empty());
}

// Each command a browser sends has the stand-in's effect, seen as the session's events.
TEST_F(AgentSessionsApp, PermissionsInterruptsAndRewindsReachClaude) {
  const Json input{{"command", "ls"}};
  // The text "wait" picks the turn that streams "partial" and then waits to be interrupted. Any
  // other text runs Bash, asks permission for it and reports its result.
  start(Json{{"turns",
              {{"wait", Json::array({Json{{"text", "partial"}}, Json{{"await_interrupt", true}}})},
               {"*", Json::array({Json{{"tool", "Bash"}, {"id", "toolu_b"}, {"input", input}},
                                  Json{{"ask", {{"tool_name", "Bash"}, {"input", input}, {"tool_use_id", "toolu_b"}}}},
                                  Json{{"tool_result", "toolu_b"}, {"output", "done"}}})}}}});
  const std::string id = create();
  ASSERT_TRUE(becomes(id, "ready")) << list() << app_->err();
  auto ws = open(id);
  std::vector<Json> events;
  // Builds a matcher for an event type that can also require one payload key to equal a given
  // text.
  const auto is = [](const std::string& type, const std::string& key = "", const std::string& value = "") {
    return [=](const Json& event) {
      return event["type"] == type && (key.empty() || event["payload"].value(key, "") == value);
    };
  };
  int round = 0;
  // Round one allows and round two denies the same tool request, with message ids m1 and m2. Each
  // round waits for idle before the next begins.
  for (const bool allow : {true, false}) {
    const std::string message = "m" + std::to_string(++round);
    ws->send_json({{"type", "send_message"}, {"text", "remove it"}, {"message_id", message}});
    read_until(*ws, events, is("permission.requested"));
    // The permission id is the tool_use_id the scenario gave, toolu_b.
    ws->send_json({{"type", "resolve_permission"}, {"permission_id", "toolu_b"}, {"allow", allow}});
    read_until(*ws, events, is("permission.resolved", "decision", allow ? "allow" : "deny"));
    read_until(*ws, events, is("session.status", "status", "idle"));
  }
  ws->send_json({{"type", "send_message"}, {"text", "wait"}, {"message_id", "m3"}});
  read_until(*ws, events, is("message.delta", "delta", "partial"));
  // Sent only after the partial delta, so the turn is known to be under way and waiting.
  ws->send_json({{"type", "interrupt"}});
  read_until(*ws, events, is("session.interrupted"));
  read_until(*ws, events, is("session.status", "status", "idle"));
  // Rewinds the conversation to the first message, m1.
  ws->send_json({{"type", "rewind"}, {"message_id", "m1"}, {"mode", "conversation"}});
  read_until(*ws, events, is("session.rewound"));
}

// A Read tool result that carries an image file must give a tool.updated event whose image has an
// artifact URL, and that URL must serve the file's exact bytes.
TEST_F(AgentSessionsApp, ImagesOfASessionAreServedByTheirUrl) {
  // A 1x1 PNG.
  const std::string png = *util::hex_decode(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
      "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082");
  // Written before start() so the file exists when the scenario's tool result names it.
  std::ofstream(dir_ / "dot.png", std::ios::binary) << png;
  start(Json{{"turns",
              {{"*", Json::array({Json{{"tool", "Read"}, {"id", "t1"}, {"input", {{"file_path", "dot.png"}}}},
                                  Json{{"tool_result", "t1"},
                                       {"output", "an image"},
                                       {"images", Json::array({{{"file", (dir_ / "dot.png").string()},
                                                                {"media_type", "image/png"}}})}}})}}}});
  const std::string id = create();
  ASSERT_TRUE(becomes(id, "ready")) << list() << app_->err();
  auto ws = open(id);
  ws->send_json({{"type", "send_message"}, {"text", "look"}});
  std::vector<Json> events;
  read_until(*ws, events, [](const Json& event) {
    return event["type"] == "tool.updated" && !event["payload"].value("images", Json::array()).empty();
  });
  const Json image = events.back()["payload"]["images"][0];
  const std::string url = image["url"];
  // The URL is built from the session id and the artifact id.
  EXPECT_EQ(url, "/api/agent-sessions/" + id + "/artifacts/" + image["artifact_id"].get<std::string>());
  const HttpAnswer served = call("GET", url);
  ASSERT_EQ(served.result_int(), 200) << served.body();
  EXPECT_EQ(served.body(), png);
  EXPECT_EQ(served[boost::beast::http::field::content_type], "image/png");
  EXPECT_EQ(served[boost::beast::http::field::cache_control], "private, max-age=31536000, immutable");
  EXPECT_EQ(served["X-Content-Type-Options"], "nosniff");

  // An artifact id of the wrong form is 400; a well-formed id asked of a session that is not
  // attached is 404.
  const HttpAnswer not_an_id = call("GET", "/api/agent-sessions/" + id + "/artifacts/abc");
  EXPECT_EQ(not_an_id.result_int(), 400);
  EXPECT_EQ(not_an_id.body(), R"({"error":"invalid live artifact id"})");
  const HttpAnswer unattached =
      call("GET", "/api/agent-sessions/elsewhere/artifacts/" + image["artifact_id"].get<std::string>());
  EXPECT_EQ(unattached.result_int(), 404);
  EXPECT_EQ(unattached.body(), R"({"error":"agent session not attached"})");
}

TEST_F(AgentSessionsApp, AFailedStartStaysListedUntilStopped) {
  // The initialize step fails, so the session never becomes ready.
  start(Json{{"initialize", {{"error", "not logged in"}}}});
  const std::string id = create();
  ASSERT_TRUE(becomes(id, "failed")) << list() << app_->err();
  const Json failed = listed(id);
  EXPECT_FALSE(failed["detail"].get<std::string>().empty()) << failed;
  // A failed start keeps the status it had while connecting, and deleting still answers 204.
  EXPECT_EQ(failed["status"], "connecting");
  EXPECT_EQ(call("DELETE", "/api/agent-sessions/" + id).result_int(), 204);
  EXPECT_TRUE(list().empty());
}

// Deleted straight after the 202, while the worker is still starting; no session may remain and
// the run must end as stopped.
TEST_F(AgentSessionsApp, AStopDuringStartUpLeavesNothingAndTheRunStopped) {
  start();
  const std::string id = create();
  EXPECT_EQ(call("DELETE", "/api/agent-sessions/" + id).result_int(), 204);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(eventually([&] { return run_outcome() == "stopped"; }, 60s)) << run_outcome();
  EXPECT_TRUE(list().empty());
}

TEST_F(AgentSessionsApp, SessionsStartedElsewhereAreFoundAttachedAndStopped) {
  start();
  // The CLI starts a session in the same daemon folders, so the app's daemon can find it.
  util::Command claude(zorvane_bin());
  claude.arg("claude").arg(project_.string()).arg("--install").arg("never");
  claude.env("ZORVANE_DAEMON_RUNTIME_DIR", (app_->dir() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (app_->dir() / "state").string())
      .env("HOME", (app_->dir() / "home").string())
      .env("ZORVANE_HOME", (app_->dir() / "home").string());
  for (const auto& [key, value] : env()) claude.env(key, value);
  const util::Output started = claude.output_within(120s);
  ASSERT_EQ(started.status.code(), 0) << started.stderr_data;
  // Standard output begins with "started " followed by the 36-character id.
  const std::string id = started.stdout_data.substr(std::string("started ").size(), 36);

  const std::string created = create();
  Json found;
  // Waits until both sessions are listed, the created one first and the discovered one second.
  ASSERT_TRUE(eventually([&] {
    const Json all = list();
    if (all.size() != 2) return false;
    found = all[1];
    return true;
  })) << list();
  EXPECT_EQ(found["id"], id);
  EXPECT_EQ(found["lifecycle"], "ready");
  EXPECT_EQ(list()[0]["id"], created);
  const HttpAnswer raw = call("GET", "/api/agent-sessions");
  // The raw text is searched because parsed JSON would not show whether the zero was written as
  // 0.0.
  EXPECT_NE(raw.body().find(R"("created_at_ms":0.0)"), std::string::npos) << raw.body();

  // Attaching answers 200 with the session's info, and a second attach answers 200 again.
  const HttpAnswer attached = call("POST", "/api/agent-sessions/" + id + "/attach");
  EXPECT_EQ(attached.result_int(), 200) << attached.body();
  EXPECT_EQ(Json::parse(attached.body())["id"], id);
  EXPECT_EQ(call("POST", "/api/agent-sessions/" + id + "/attach").result_int(), 200);
  auto ws = open(id);
  EXPECT_EQ(ws->read_json(30s)["type"], "snapshot");
  ws->send_json({{"type", "ping"}, {"client_ms", 1}});
  EXPECT_EQ(ws->read_json()["type"], "pong");

  EXPECT_EQ(call("DELETE", "/api/agent-sessions/" + id).result_int(), 204);
  std::vector<Json> events;
  read_until(*ws, events, [](const Json& event) {
    return event["type"] == "session.status" && event["payload"].value("status", "") == "closed";
  });
  // Once stopped, the discovered session must leave the list.
  EXPECT_TRUE(eventually([&] { return !listed(id).is_object(); }));

  // Without the daemon there is no list, whatever the registry holds.
  util::Command stop(zorvane_bin());
  // The daemon is stopped from outside the app; the list must then answer 503.
  stop.arg("daemon").arg("stop");
  stop.env("ZORVANE_DAEMON_RUNTIME_DIR", (app_->dir() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (app_->dir() / "state").string())
      .env("HOME", (app_->dir() / "home").string());
  stop.output_within(30s);
  EXPECT_EQ(call("GET", "/api/agent-sessions").result_int(), 503);
}

}  // namespace
}  // namespace zorvane::test
