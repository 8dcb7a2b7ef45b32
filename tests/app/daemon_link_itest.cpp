// The real `zorvane app` against a stand-in daemon (answers chosen by the test, a terminal
// stream written frame by frame) and against a daemon that is gone and cannot be started.

#include "app_client.hpp"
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

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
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
  Outcome answer(const std::shared_ptr<StandInConnection>& connection, const protocol::Request& request) override {
    if (request.method() == "attach_terminal") {
      connection->send({request.request_id, protocol::AttachTerminalResponse{}});
      std::lock_guard lock(mutex_);
      attached_.push_back(connection);
      changed_.notify_all();
      return Outcome::Answered;
    }
    if (request.method() == "heartbeat") return Outcome::Answered;  // the test answers
    return Outcome::NotMine;
  }
  void typed(std::string_view) override {}
  void ended(const std::shared_ptr<StandInConnection>&) override {}

  // The n-th attached connection (from 0), once it is there.
  std::shared_ptr<StandInConnection> attached(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return attached_.size() > n; });
    return attached_.size() > n ? attached_[n] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<StandInConnection>> attached_;
};

class StandInDaemonApp : public testing::Test {
 protected:
  StandInDaemonApp() {
    paths_.prepare();
    daemon_.listen(paths_.socket());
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
  StandInDaemon daemon_{StandInDaemon::Script{.answers = {{"status", protocol::StatusResponse{}},
                                                          {"list_runtimes", protocol::ListRuntimesResponse{}},
                                                          {"stop", protocol::StopResponse{true}}},
                                              .stream = stream_}};
  std::optional<AppProcess> app_;
};

protocol::Response heartbeat_answer(const std::string& id) { return {id, protocol::answer::Heartbeat{}}; }

TEST_F(StandInDaemonApp, TheBridgeCopiesFramesTellsSizesDropsEmptyScreensAndEndsOnErrorsAndBadJson) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto ws = WsClient::connect("127.0.0.1", app_->port(), "/api/terminals/rt-1/stream?rows=10&cols=20");
  std::shared_ptr<StandInConnection> daemon = stream_->attached(0);
  ASSERT_TRUE(daemon);
  daemon->write(protocol::FrameKind::TerminalScreen, "");
  for (const char* id : {"browser-heartbeat:", "browser-heartbeat:x", "browser-heartbeat:18446744073709551616",
                         "browser-heartbeat:+7"}) {
    daemon->send(heartbeat_answer(id));
  }
  daemon->write(protocol::FrameKind::TerminalScreen, "screen");
  daemon->send({"terminal-resized", protocol::TerminalResized{{24, 80}}});
  daemon->send({"terminal-output", protocol::TerminalOutput{5}});
  daemon->write(protocol::FrameKind::TerminalBytes, "chunk");
  daemon->send(protocol::Response::error("terminal-ended", "terminal_ended", "the terminal process has exited"));
  EXPECT_EQ(ws->read_json().dump(), R"({"nonce":7,"type":"heartbeat"})");
  EXPECT_EQ(ws->read_binary(), "screen");
  EXPECT_EQ(ws->read_json().dump(), R"({"cols":80,"rows":24,"type":"resized"})");
  EXPECT_EQ(ws->read_json().dump(), R"({"sequence":5,"type":"sequence"})");
  EXPECT_EQ(ws->read_binary(), "chunk");
  EXPECT_EQ(ws->read_json().dump(),
            R"({"code":"terminal_ended","message":"the terminal process has exited","type":"error"})");
  ws->expect_close();

  auto second = WsClient::connect("127.0.0.1", app_->port(), "/api/terminals/rt-1/stream");
  std::shared_ptr<StandInConnection> other = stream_->attached(1);
  ASSERT_TRUE(other);
  other->write(protocol::FrameKind::Json, "{not json");
  second->expect_close();
}

TEST_F(StandInDaemonApp, StoppingARunAnswers204AndTellsThePages) {
  ASSERT_TRUE(app_->started()) << app_->err();
  auto events = WsClient::connect("127.0.0.1", app_->port(), "/api/events/stream");
  events->read_json();
  HttpAnswer stopped = http_call("127.0.0.1", app_->port(), {.method = "POST", .target = "/api/runs/r1/stop"});
  EXPECT_EQ(stopped.result_int(), 204);
  EXPECT_EQ(stopped.body(), "");
  for (;;) {
    json message = events->read_json(20s);
    if (message["type"] != "change" || message["event"] == "runtime.changed") continue;
    EXPECT_EQ(message["event"], "runs.changed");
    break;
  }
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
  for (const bool wrong_kind : {true, false}) {
    const protocol::ResponseBody answer =
        wrong_kind ? protocol::ResponseBody(protocol::answer::Heartbeat{})
                   : protocol::ResponseBody(protocol::ErrorResponse{
                         std::string(protocol::error_code::kRunCatalogFailed), "the daemon says no"});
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
      EXPECT_EQ(answered.body(), json({{"error", text}}).dump());
    }
  }
}

TEST(GoneDaemon, HandlersGetTheLaunchersTextAndTerminalSocketsHostUnavailable) {
  AppProcess app({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(app.started()) << app.err();
  util::Command stop(zorvane::test::zorvane_bin());
  stop.arg("daemon").arg("stop");
  stop.env("ZORVANE_DAEMON_RUNTIME_DIR", (app.dir().path() / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (app.dir().path() / "state").string())
      .env("HOME", (app.dir().path() / "home").string());
  stop.output_within(20s);
  // No daemon can be prepared where a file stands in for its folder.
  stdfs::remove_all(app.dir().path() / "runtime");
  std::ofstream(app.dir().path() / "runtime") << "not a folder";
  HttpAnswer listed = http_call("127.0.0.1", app.port(), {.target = "/api/runtimes"});
  EXPECT_EQ(listed.result_int(), 502);
  EXPECT_TRUE(json::parse(listed.body())["error"].get<std::string>().starts_with("failed to prepare daemon paths: "))
      << listed.body();
  auto ws = WsClient::connect("127.0.0.1", app.port(), "/api/terminals/t1/stream");
  json refused = ws->read_json(30s);
  EXPECT_EQ(refused["code"], "host_unavailable");
  EXPECT_EQ(refused["message"], json::parse(listed.body())["error"]);
  ws->expect_close();
}

}  // namespace
}  // namespace zorvane::test
