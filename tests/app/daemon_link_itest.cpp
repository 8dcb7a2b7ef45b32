// The real `zorvane app` against a stand-in daemon (answers chosen by the test, a terminal
// stream written frame by frame) and against a daemon that is gone and cannot be started.

#include "app_client.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/ws_client.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace protocol = daemon_api::protocol;
namespace stdfs = std::filesystem;

// Answers attaching and heartbeats; the test writes the stream's frames.
class ScriptedStream final : public StandInStream {
 public:
  // attach_terminal gets an empty AttachTerminalResponse and the connection is recorded. A
  // heartbeat is claimed as Answered without any reply, so the test sends its own answer with the
  // id it chooses. Every other method is NotMine.
  Outcome answer(const std::shared_ptr<StandInConnection>& connection, const protocol::Request& request) override {
    if (request.method() == "attach_terminal") {
      connection->send({request.request_id, protocol::AttachTerminalResponse{}});
      std::lock_guard lock(mutex_);
      // The connection is recorded only after the attach reply is sent, so a connection handed out
      // by attached() is already attached.
      attached_.push_back(connection);
      changed_.notify_all();
      return Outcome::Answered;
    }
    if (request.method() == "heartbeat") return Outcome::Answered;  // the test answers
    return Outcome::NotMine;
  }
  // Browser input and connection ends are ignored; the tests only write toward the browser.
  void typed(std::string_view) override {}
  void ended(const std::shared_ptr<StandInConnection>&) override {}

  // The n-th attached connection (from 0), once it is there.
  std::shared_ptr<StandInConnection> attached(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups. After 20 s without an n-th connection this
    // returns nullptr, which callers catch with ASSERT_TRUE.
    changed_.wait_for(lock, 20s, [&] { return attached_.size() > n; });
    return attached_.size() > n ? attached_[n] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<StandInConnection>> attached_;
};

// The daemon listens before the app starts, and the app's runtime and state folders point into
// dir_, so the app reaches this daemon's socket.
class StandInDaemonApp : public testing::Test {
 protected:
  StandInDaemonApp() {
    paths_.prepare();
    daemon_.listen(paths_.socket());
    // app_ is optional so that it is built in the body, after every member is ready and the daemon
    // is listening.
    app_.emplace(std::vector<std::string>{"--no-open"},
                 std::vector<std::pair<std::string, std::string>>{
                     {"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"},
                     {"ZORVANE_DAEMON_RUNTIME_DIR", (dir_.path() / "run").string()},
                     {"ZORVANE_DAEMON_STATE_DIR", (dir_.path() / "state").string()}});
  }

  TempDir dir_;
  daemon_api::paths::DaemonPaths paths_ =
      daemon_api::paths::DaemonPaths::from_roots(dir_.path() / "run", dir_.path() / "state");
  std::shared_ptr<ScriptedStream> stream_ = std::make_shared<ScriptedStream>();
  // Canned answers for the status the app asks for at start, runtime lists and stops; stream_
  // handles attaching and heartbeats.
  StandInDaemon daemon_{StandInDaemon::Script{.answers = {{"status", protocol::StatusResponse{}},
                                                          {"list_runtimes", protocol::ListRuntimesResponse{}},
                                                          {"stop", protocol::StopResponse{true}}},
                                              .stream = stream_}};
  std::optional<AppProcess> app_;
};

// A heartbeat answer under the given request id; the bridge reads the browser's nonce back out of
// that id.
protocol::Response heartbeat_answer(const std::string& id) { return {id, protocol::answer::Heartbeat{}}; }

TEST_F(StandInDaemonApp, TheBridgeCopiesFramesTellsSizesDropsEmptyScreensAndEndsOnErrorsAndBadJson) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto ws = WsClient::connect("127.0.0.1", app_->port(), "/api/terminals/rt-1/stream?rows=10&cols=20");
  std::shared_ptr<StandInConnection> daemon = stream_->attached(0);
  ASSERT_TRUE(daemon);
  // An empty screen frame is dropped: the first binary the browser reads is "screen".
  daemon->write(protocol::FrameKind::TerminalScreen, "");
  // Only "+7" parses as a nonce. Empty digits, a letter and 2^64 are refused, so the browser's
  // first message is a single heartbeat with nonce 7.
  for (const char* id : {"browser-heartbeat:", "browser-heartbeat:x", "browser-heartbeat:18446744073709551616",
                         "browser-heartbeat:+7"}) {
    daemon->send(heartbeat_answer(id));
  }
  daemon->write(protocol::FrameKind::TerminalScreen, "screen");
  // nlohmann::json orders object keys alphabetically by default, hence "cols" before "rows" in the
  // expected texts below.
  daemon->send({"terminal-resized", protocol::TerminalResized{{24, 80}}});
  daemon->send({"terminal-output", protocol::TerminalOutput{5}});
  daemon->write(protocol::FrameKind::TerminalBytes, "chunk");
  // An error answer reaches the page as a type "error" message carrying its code and text, and
  // then the socket closes.
  daemon->send(protocol::Response::error("terminal-ended", "terminal_ended", "the terminal process has exited"));
  EXPECT_EQ(ws->read_json().dump(), R"({"nonce":7,"type":"heartbeat"})");
  EXPECT_EQ(ws->read_binary(), "screen");
  EXPECT_EQ(ws->read_json().dump(), R"({"cols":80,"rows":24,"type":"resized"})");
  EXPECT_EQ(ws->read_json().dump(), R"({"sequence":5,"type":"sequence"})");
  EXPECT_EQ(ws->read_binary(), "chunk");
  EXPECT_EQ(ws->read_json().dump(),
            R"({"code":"terminal_ended","message":"the terminal process has exited","type":"error"})");
  ws->expect_close();

  // A second browser connection makes a second attachment, index 1, with no size in the query.
  auto second = WsClient::connect("127.0.0.1", app_->port(), "/api/terminals/rt-1/stream");
  std::shared_ptr<StandInConnection> other = stream_->attached(1);
  ASSERT_TRUE(other);
  // A Json frame that does not parse ends the bridge, closing the browser's socket.
  other->write(protocol::FrameKind::Json, "{not json");
  second->expect_close();
}

// The name of the next change the pages are told of, past heartbeats and the names in `skipped`;
// throws std::runtime_error past `limit`.
std::string next_change(WsClient& events, const std::vector<std::string>& skipped = {},
                        std::chrono::seconds limit = 20s) {
  // The deadline bounds the loop, but each read is also given the full limit, so a slow last read
  // can run past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    json message = events.read_json(limit);
    // Heartbeats and any other non-change messages are skipped.
    if (message["type"] != "change") continue;
    const std::string event = message["event"];
    if (std::find(skipped.begin(), skipped.end(), event) == skipped.end()) return event;
  }
  throw std::runtime_error("no change told in time");
}

// The stop is answered at once; the pages hear of it from the catalogue watch, which the route asks
// to look at once: once, and only when the daemon's runs changed.
TEST(StandInDaemonRuns, StoppingARunAnswers204AndThePagesHearOfItOnce) {
  TempDir dir;
  const auto paths = daemon_api::paths::DaemonPaths::from_roots(dir.path() / "run", dir.path() / "state");
  paths.prepare();
  // The listed run's file must exist before the app looks at it.
  write_file(dir.path() / "r1/run.json", "{}");
  // Both flags are atomic because the daemon's handler runs on another thread than the test body.
  std::atomic<bool> stopped = false;
  std::atomic<int> run_lists = 0;
  StandInDaemon daemon(
      StandInDaemon::Script{.handler = [&](const protocol::Request& request) -> std::optional<protocol::Response> {
        const std::string method(request.method());
        if (method == "hello") return welcome_for(request);
        if (method == "status") return protocol::Response{request.request_id, protocol::StatusResponse{}};
        if (method == "list_runtimes") return protocol::Response{request.request_id, protocol::ListRuntimesResponse{}};
        if (method == "stop") {
          stopped = true;
          return protocol::Response{request.request_id, protocol::StopResponse{true}};
        }
        if (method == "list_runs") {
          ++run_lists;
          protocol::ListRunsResponse listing;
          // After the stop, r1 drops out of the listing; that is the change the pages should hear.
          if (!stopped) listing.runs.push_back({.id = "r1", .run_file = (dir.path() / "r1/run.json").string()});
          return protocol::Response{request.request_id, std::move(listing)};
        }
        // Any other method gets an error answer, so it fails visibly instead of waiting.
        return protocol::Response::error(request.request_id, "unsupported_request", "not here");
      }});
  daemon.listen(paths.socket());
  AppProcess app({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"},
                                 {"ZORVANE_DAEMON_RUNTIME_DIR", (dir.path() / "run").string()},
                                 {"ZORVANE_DAEMON_STATE_DIR", (dir.path() / "state").string()}});
  ASSERT_TRUE(app.started()) << app.err();
  auto events = WsClient::connect("127.0.0.1", app.port(), "/api/events/stream");
  // The stream's first message is read off and not counted.
  events->read_json();
  // The watch asks again only once it has taken in what it saw before: the run is known.
  ASSERT_TRUE(eventually([&] { return run_lists >= 2; }, 20s));
  HttpAnswer answered = http_call("127.0.0.1", app.port(), {.method = "POST", .target = "/api/runs/r1/stop"});
  EXPECT_EQ(answered.result_int(), 204);
  EXPECT_EQ(answered.body(), "");
  // A "runtime.changed" from the watch's first runtime list may come first, so it is skipped.
  EXPECT_EQ(next_change(*events, {"runtime.changed"}), "runs.changed");
}

// With the real daemon: each change the pages hear of is told once. A run registered after it is
// the mark: the watch looks at runtimes before runs, so the mark's "runs.changed" comes after
// every "runtime.changed" of the terminal's creation.
TEST(RealDaemon, ATerminalCreatedIsToldOnce) {
  AppProcess app({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(app.started()) << app.err();
  // The same runtime and state folders the app uses under its own directory, so that the client
  // below reaches the app's daemon.
  const auto paths =
      daemon_api::paths::DaemonPaths::from_roots(app.dir().path() / "runtime", app.dir().path() / "state");
  auto events = WsClient::connect("127.0.0.1", app.port(), "/api/events/stream");
  events->read_json();
  int marks = 0;
  // Each mark is a new run, "mark-1", "mark-2" and so on, registered for this test's own process.
  // Its file is written first so that the registration names an existing file.
  const auto register_mark = [&] {
    const std::string id = "mark-" + std::to_string(++marks);
    const stdfs::path run_file = app.dir().path() / id / "run.json";
    write_file(run_file, R"({"schema":"zorvane.run","schema_version":2,"id":")" + id + R"("})");
    daemon_api::client::DaemonClient::connect(paths).request(
        protocol::RegisterRunRequest{.id = id,
                                     .run_file = run_file,
                                     .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
                                     .parent_run_file = std::nullopt});
  };
  // Reads the pages' events until a "runs.changed": the "runtime.changed" events read meanwhile.
  const auto runtime_changes_until_runs_changed = [&](std::chrono::seconds limit) {
    int changes = 0;
    // next_change throws past the limit, so a missing "runs.changed" ends the wait with a
    // runtime_error instead of looping forever.
    for (std::string event; (event = next_change(*events, {}, limit)) != "runs.changed";) {
      changes += event == "runtime.changed" ? 1 : 0;
    }
    return changes;
  };
  const auto runtime_changes_until_mark = [&] {
    register_mark();
    return runtime_changes_until_runs_changed(20s);
  };
  // What the watch saw before the test, its first list included, is read past. Its first look at
  // the runs may take in a mark as what was there already: marks until one is told.
  for (int tries = 1;; ++tries) {
    register_mark();
    try {
      runtime_changes_until_runs_changed(5s);
      break;
    } catch (const std::runtime_error&) {
      if (tries == 5) throw;
    }
  }
  const HttpAnswer created = http_call("127.0.0.1", app.port(),
                                       {.method = "POST",
                                        .target = "/api/terminals",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"command":"sleep 600"})"});
  ASSERT_EQ(created.result_int(), 201) << created.body();
  // Creating the terminal must be told as exactly one "runtime.changed" before the mark's
  // "runs.changed".
  EXPECT_EQ(runtime_changes_until_mark(), 1);
  const std::string id = json::parse(created.body())["runtime_id"];
  const HttpAnswer stopped = http_call("127.0.0.1", app.port(), {.method = "DELETE", .target = "/api/terminals/" + id});
  ASSERT_EQ(stopped.result_int(), 204) << stopped.body();
  // Stopping the terminal is likewise told exactly once.
  EXPECT_EQ(runtime_changes_until_mark(), 1);
}

// Each route's request answered with a kind it does not expect, then with an error answer: a 502
// with the request's own wording, then with the daemon's message.
TEST(DaemonAnswers, EachRouteAnswers502WithItsWrongAnswerTextOrTheDaemonsMessage) {
  struct Route {
    HttpCall call;
    std::string wrong_answer;
  };
  const std::vector<Route> routes = {
      {{.target = "/api/runtimes"}, "daemon returned an invalid catalog response"},
      {{.target = "/api/runs"}, "daemon returned an invalid run catalog response"},
      {{.method = "POST", .target = "/api/runs/r1/stop"}, "daemon returned an invalid run stop response"},
      {{.method = "POST", .target = "/api/terminals", .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
       "daemon returned an invalid terminal response"},
      {{.method = "DELETE", .target = "/api/terminals/t1"}, "invalid daemon response"},
  };
  // Each route is tried twice: first with heartbeat answers of the wrong kind, then with an
  // ErrorResponse. The second pass expects the daemon's message whatever its code.
  for (const bool wrong_kind : {true, false}) {
    const protocol::ResponseBody answer =
        wrong_kind ? protocol::ResponseBody(protocol::answer::Heartbeat{})
                   : protocol::ResponseBody(protocol::ErrorResponse{
                         std::string(protocol::error_code::kRunCatalogFailed), "the daemon says no"});
    // Each pass gets its own folder, daemon and app, because the daemon's answers are fixed when
    // it is built.
    TempDir dir;
    const auto paths = daemon_api::paths::DaemonPaths::from_roots(dir.path() / "run", dir.path() / "state");
    paths.prepare();
    // The app asks for the status as it starts.
    StandInDaemon daemon({{"status", protocol::StatusResponse{}},
                          {"list_runtimes", answer},
                          {"list_runs", answer},
                          {"stop", answer},
                          {"create_terminal", answer}});
    daemon.listen(paths.socket());
    AppProcess app({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"},
                                   {"ZORVANE_DAEMON_RUNTIME_DIR", (dir.path() / "run").string()},
                                   {"ZORVANE_DAEMON_STATE_DIR", (dir.path() / "state").string()}});
    ASSERT_TRUE(app.started()) << app.err();
    for (const Route& route : routes) {
      SCOPED_TRACE(route.call.method + " " + route.call.target);
      HttpAnswer answered = http_call("127.0.0.1", app.port(), route.call);
      EXPECT_EQ(answered.result_int(), 502);
      const std::string text = wrong_kind ? route.wrong_answer : "the daemon says no";
      // The 502 body is the JSON object {"error": text}, compared after a dump so the key order
      // matches.
      EXPECT_EQ(answered.body(), json({{"error", text}}).dump());
    }
  }
}

TEST(GoneDaemon, HandlersGetTheLaunchersTextAndTerminalSocketsHostUnavailable) {
  AppProcess app({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(app.started()) << app.err();
  // The app's daemon is stopped through the command line, pointed at the app's own folders and
  // HOME.
  util::Command stop(zorvane::test::zorvane_bin());
  stop.arg("daemon").arg("stop");
  stop.env("ZORVANE_DAEMON_RUNTIME_DIR", (app.dir().path() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (app.dir().path() / "state").string())
      .env("HOME", (app.dir().path() / "home").string());
  stop.output_within(20s);
  // No daemon can be prepared where a file stands in for its folder.
  stdfs::remove_all(app.dir().path() / "runtime");
  // A file now stands where the runtime folder belongs, so preparing the daemon's paths fails. The
  // app's 502 text starts with "failed to prepare daemon paths: ".
  std::ofstream(app.dir().path() / "runtime") << "not a folder";
  HttpAnswer listed = http_call("127.0.0.1", app.port(), {.target = "/api/runtimes"});
  EXPECT_EQ(listed.result_int(), 502);
  EXPECT_TRUE(json::parse(listed.body())["error"].get<std::string>().starts_with("failed to prepare daemon paths: "))
      << listed.body();
  auto ws = WsClient::connect("127.0.0.1", app.port(), "/api/terminals/t1/stream");
  // The terminal socket is refused with "host_unavailable" and the same message the HTTP route
  // gave; the read allows 30 s for the failed start.
  json refused = ws->read_json(30s);
  EXPECT_EQ(refused["code"], "host_unavailable");
  EXPECT_EQ(refused["message"], json::parse(listed.body())["error"]);
  ws->expect_close();
}

}  // namespace
}  // namespace zorvane::test
