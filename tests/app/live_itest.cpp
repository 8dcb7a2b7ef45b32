// The browser's live channels through the real `zorvane app` and daemon in a private world, with
// the WebSocket test client playing the page: terminals and their sockets, the realtime stream,
// the UI bridge, and the origin rule on every socket.

#include "app_client.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/ws_client.hpp"
#include "util/process.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

// Builds a POST carrying a JSON content type; the creation, join and input calls go through it.
HttpCall post_json(const std::string& target, const std::string& body) {
  return {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

class LiveChannels : public testing::Test {
 protected:
  // One app process and one root directory serve every test in the suite. The root gets a "sub"
  // folder for use as a terminal directory, and it is passed in canonical form, the same form
  // later compared with pwd output.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    stdfs::create_directories(root_->path() / "sub");
    app_ = new AppProcess({"--no-open", stdfs::canonical(root_->path()).string()},
                          {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  }
  static void TearDownTestSuite() {
    delete app_;
    delete root_;
  }
  // Each test stops at once, showing the app's error output, if the shared process did not start.
  void SetUp() override { ASSERT_TRUE(app_->started()) << app_->err(); }

  static HttpAnswer call(const HttpCall& c) { return http_call("127.0.0.1", app_->port(), c); }
  static std::unique_ptr<WsClient> socket(const std::string& target) {
    return WsClient::connect("127.0.0.1", app_->port(), target);
  }
  // Checks for a 201 answer and returns the new terminal's runtime_id; the body defaults to an
  // empty object.
  static std::string new_terminal(const std::string& body = "{}") {
    HttpAnswer created = call(post_json("/api/terminals", body));
    EXPECT_EQ(created.result_int(), 201) << created.body();
    return json::parse(created.body())["runtime_id"];
  }
  // Reads the terminal socket until its output holds `text`, acknowledging every chunk.
  static std::string read_until(WsClient& ws, const std::string& text) {
    std::string output;
    // Binary messages are terminal output. Of the text messages, only "sequence" announcements get
    // an acknowledgement, and other control messages are skipped.
    while (output.find(text) == std::string::npos) {
      auto message = ws.read(20s);
      auto* got = std::get_if<WsMessage>(&message);
      // A read that ends without a message throws, carrying the output gathered so far.
      if (!got) throw std::runtime_error("no \"" + text + "\" in: " + output);
      if (got->binary) {
        output += got->data;
      } else if (json control = json::parse(got->data); control["type"] == "sequence") {
        ws.send_json({{"type", "ack"}, {"sequence", control["sequence"]}});
      }
    }
    return output;
  }
  // The next text message of the type, as sent, past output and acknowledged announcements.
  static std::string next_control(WsClient& ws, const std::string& type) {
    for (;;) {
      auto message = ws.read(20s);
      auto* got = std::get_if<WsMessage>(&message);
      if (!got) throw std::runtime_error("no \"" + type + "\" message");
      // Output is skipped here; only text messages are parsed.
      if (got->binary) continue;
      json control = json::parse(got->data);
      if (control["type"] == type) return got->data;
      // Text messages of other types are passed over without a reply.
      if (control["type"] != "sequence") continue;
      try {
        ws.send_json({{"type", "ack"}, {"sequence", control["sequence"]}});
      } catch (const boost::system::system_error&) {
        // The app may close right after its last messages (a terminal that ended): those already
        // sent are still read; the acknowledgement has nobody to reach.
      }
    }
  }
  // Collects the runtime_id of every entry listed by /api/runtimes.
  static std::vector<std::string> runtime_ids() {
    std::vector<std::string> ids;
    for (const json& runtime : json::parse(call({.target = "/api/runtimes"}).body()))
      ids.push_back(runtime["runtime_id"]);
    return ids;
  }

  static TempDir* root_;
  static AppProcess* app_;
};
// Set in SetUpTestSuite and deleted in TearDownTestSuite.
TempDir* LiveChannels::root_ = nullptr;
AppProcess* LiveChannels::app_ = nullptr;

TEST_F(LiveChannels, TerminalsAreCreatedInsideTheRootTypedIntoDetachedAndStopped) {
  // The events stream begins with a ready message, then a heartbeat.
  auto events = socket("/api/events/stream");
  EXPECT_EQ(events->read_json()["type"], "ready");
  EXPECT_EQ(events->read_json(), json({{"type", "heartbeat"}}));

  const std::string root = stdfs::canonical(root_->path()).string();
  const std::string id = new_terminal();
  // Skips other events until the runtime.changed event for the new terminal arrives.
  for (;;) {
    json message = events->read_json(20s);
    if (message["type"] == "change" && message["event"] == "runtime.changed") break;
  }
  auto ws = socket("/api/terminals/" + id + "/stream");
  ws->send_binary("stty size; pwd\n");
  // Reading up to the pwd line, the root followed by CRLF, guarantees the stty output has come;
  // "24 80" is the size of a terminal created with an empty body.
  EXPECT_NE(read_until(*ws, root + "\r\n").find("24 80"), std::string::npos);
  ws->send_json({{"type", "heartbeat"}, {"nonce", 42}});
  // The app answers a heartbeat with the same nonce.
  EXPECT_EQ(next_control(*ws, "heartbeat"), R"({"nonce":42,"type":"heartbeat"})");
  // Detaching closes this socket once pending messages are sent, but the terminal keeps running,
  // as runtime_ids then shows.
  ws->send_json({{"type", "detach"}});
  ws->expect_close_after_pending(20s);
  EXPECT_EQ(runtime_ids(), std::vector<std::string>{id}) << "detached terminals keep running";

  // Zero rows and columns come out as 1 by 1, and the cwd is taken relative to the root.
  const std::string tiny = new_terminal(R"({"rows":0,"cols":0,"cwd":"sub"})");
  auto small = socket("/api/terminals/" + tiny + "/stream");
  small->send_binary("stty size\n");
  read_until(*small, "1 1");

  // A link inside the root that points at "/" is refused just like "../", so the directory is
  // checked after links are resolved.
  stdfs::create_directory_symlink("/", root_->path() / "out");
  for (const char* cwd : {"../", "out"}) {
    HttpAnswer refused = call(post_json("/api/terminals", json({{"cwd", cwd}}).dump()));
    EXPECT_EQ(refused.result_int(), 403) << cwd;
    EXPECT_EQ(refused.body(), R"({"error":"terminal directory must be inside the app root"})");
  }
  // A directory that does not exist gives 400 with the system's message, not 403.
  HttpAnswer missing = call(post_json("/api/terminals", R"({"cwd":"nowhere"})"));
  EXPECT_EQ(missing.result_int(), 400);
  EXPECT_TRUE(missing.body().starts_with(R"({"error":"invalid terminal directory: No such file)")) << missing.body();

  // The first delete answers 204; the second finds nothing and answers 404.
  EXPECT_EQ(call({.method = "DELETE", .target = "/api/terminals/" + id}).result_int(), 204);
  HttpAnswer again = call({.method = "DELETE", .target = "/api/terminals/" + id});
  EXPECT_EQ(again.result_int(), 404);
  EXPECT_EQ(again.body(), R"({"error":"terminal not found"})");
  // When the shell exits, a terminal_ended error message comes before the socket closes.
  small->send_binary("exit\n");
  EXPECT_EQ(next_control(*small, "error"),
            R"({"code":"terminal_ended","message":"the terminal process has exited","type":"error"})");
  small->expect_close(20s);

  // An unknown terminal is not refused at the HTTP level: the socket opens, then sends an
  // attach_failed error and closes.
  auto unknown = socket("/api/terminals/nope/stream");
  json refused = unknown->read_json();
  EXPECT_EQ(refused["code"], "attach_failed");
  EXPECT_EQ(refused["type"], "error");
  unknown->expect_close();
}

TEST_F(LiveChannels, AtMost64ChunksAwaitAnAcknowledgementAndAResumeContinuesTheSequence) {
  const std::string id = new_terminal();
  auto ws = socket("/api/terminals/" + id + "/stream");
  ws->send_binary("for i in $(seq 1 400); do echo line$i; sleep 0.005; done\n");
  std::vector<std::uint64_t> announced;
  // Nothing is acknowledged here; the loop stops after three seconds pass with no message.
  for (;;) {
    // Waiting for what must not come: the window is full once nothing arrives for a while.
    auto message = ws->read(3s);
    if (std::holds_alternative<WsEnd>(message)) break;
    const WsMessage& got = std::get<WsMessage>(message);
    if (!got.binary && json::parse(got.data)["type"] == "sequence")
      announced.push_back(json::parse(got.data)["sequence"]);
  }
  // The count of unacknowledged announcements stops at exactly 64.
  ASSERT_EQ(announced.size(), 64u);
  // A cumulative acknowledgement of the third chunk frees exactly three places.
  ws->send_json({{"type", "ack"}, {"sequence", announced[2]}});
  std::size_t more = 0;
  for (;;) {
    auto message = ws->read(3s);
    if (std::holds_alternative<WsEnd>(message)) break;
    const WsMessage& got = std::get<WsMessage>(message);
    if (!got.binary && json::parse(got.data)["type"] == "sequence") ++more;
  }
  // No further chunks follow the three that the acknowledgement freed.
  EXPECT_EQ(more, 3u);
  ws->close();

  // After the last chunk this page holds, the stream goes on from there or starts over.
  const std::uint64_t last = announced.back();
  // after_sequence asks for the stream to continue from the chunk after the last one this page
  // holds.
  auto resumed = socket("/api/terminals/" + id + "/stream?after_sequence=" + std::to_string(last));
  json first = resumed->read_json(20s);
  // The app may answer replay_reset instead of resuming; in that case nothing more is checked.
  if (first["type"] != "replay_reset") {
    // The terminal's size comes first, then the chunk after the last one held.
    EXPECT_EQ(first, json({{"cols", 80}, {"rows", 24}, {"type", "resized"}}));
    // The next chunk announced is exactly one past the last one held.
    EXPECT_EQ(resumed->read_json(20s), json({{"sequence", last + 1}, {"type", "sequence"}}));
  }
  // The terminal is stopped so it does not outlive the test in the shared app.
  call({.method = "DELETE", .target = "/api/terminals/" + id});
}

TEST_F(LiveChannels, AnObserverCannotTypeAndALargePasteArrivesWhole) {
  const std::string id = new_terminal();
  // Typing and resizing from an observer socket have no effect, so "observed" never appears and
  // the size stays 24 80.
  auto observer = socket("/api/terminals/" + id + "/stream?observe=true");
  observer->send_binary("touch observed\n");
  observer->send_json({{"type", "resize"}, {"rows", 5}, {"cols", 5}});
  auto ws = socket("/api/terminals/" + id + "/stream");
  // Raw mode with no echo means only the pasted bytes reach head and nothing comes back except
  // wc's count; reading "24 80" first shows the observer's resize was ignored.
  ws->send_binary("stty size; stty raw -echo; head -c 20971520 | wc -c\n");
  read_until(*ws, "24 80");
  // More than the daemon takes in one frame, and more than one WebSocket frame.
  ws->send_binary(std::string(20971520, 'a'));
  read_until(*ws, "20971520");
  // This is checked after the paste, by which time the observer's earlier input would have run if
  // it had been accepted.
  EXPECT_FALSE(stdfs::exists(root_->path() / "observed"));
  call({.method = "DELETE", .target = "/api/terminals/" + id});
}

TEST_F(LiveChannels, APageThatStopsReadingDelaysNoOtherPage) {
  const std::string id = new_terminal();
  // The stalled socket never reads, yet the reader still receives all of the large output.
  auto stalled = socket("/api/terminals/" + id + "/stream");
  auto reader = socket("/api/terminals/" + id + "/stream");
  // The shell computes 42, so "done-42" appears only in the command's output and not in the echoed
  // command line.
  reader->send_binary("head -c 50000000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))\n");
  read_until(*reader, "done-42");
  call({.method = "DELETE", .target = "/api/terminals/" + id});
}

TEST_F(LiveChannels, AnAgentDrivesOneBrowserThroughTheBridge) {
  // Joining without a name gives the agent id "agent" and a session made of "ui_" and 36 more
  // characters.
  HttpAnswer joined = call({.method = "POST", .target = "/join"});
  ASSERT_EQ(joined.result_int(), 200);
  json join = json::parse(joined.body());
  EXPECT_EQ(join["agent_id"], "agent");
  const std::string session = join["session"];
  EXPECT_EQ(session.size(), 39u);
  EXPECT_TRUE(session.starts_with("ui_"));
  // A name made only of spaces is refused.
  HttpAnswer blank = call({.method = "POST", .target = "/join?name=%20%20"});
  EXPECT_EQ(blank.result_int(), 400);
  EXPECT_EQ(blank.body(), R"({"error":"agent name cannot be empty"})");

  // Both helpers send X-Session, which defaults to the joined session.
  auto input = [&](const std::string& payload, const std::string& as = "") {
    HttpCall c = post_json("/input", payload);
    c.headers.emplace_back("X-Session", as.empty() ? session : as);
    return call(c);
  };
  auto observe = [&](const std::string& as = "") {
    return json::parse(call({.target = "/observe", .headers = {{"X-Session", as.empty() ? session : as}}}).body());
  };
  // With no browser connected, input is answered with 503; an unknown session gets its own error.
  EXPECT_EQ(input("{}").result_int(), 503);
  EXPECT_EQ(input("{}").body(), R"({"error":"no Zorvane browser client is connected"})");
  EXPECT_EQ(input("{}", "ui_nope").body(), R"({"error":"invalid UI session"})");

  auto tab = socket("/api/ui/stream?client_id=tab-1");
  auto ready = tab->read();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(ready));
  EXPECT_EQ(std::get<WsMessage>(ready).data,
            R"({"type":"ready","protocol":"zorvane.ui","version":1,"client_id":"tab-1"})");
  // With one browser connected, an unbound session's command goes to it; expected_revision is null
  // because no observation has arrived yet.
  HttpAnswer accepted = input("42");
  ASSERT_EQ(accepted.result_int(), 200) << accepted.body();
  json ack = json::parse(accepted.body());
  EXPECT_EQ(accepted.body(), R"({"accepted":true,"client_id":"tab-1","command_id":)" + ack["command_id"].dump() +
                                 R"(,"expected_revision":null,"protocol":"zorvane.ui","version":1})");
  json command = tab->read_json();
  EXPECT_EQ(command["type"], "command");
  EXPECT_EQ(command["command"]["payload"], 42);
  EXPECT_EQ(command["command"]["session_id"], session);
  // Text that is not JSON is ignored without closing the socket, since the observation and result
  // sent after it are still taken.
  tab->send_text("not json");
  tab->send_json({{"type", "observation"}, {"revision", 5}, {"state", {{"adapters", json::object()}}}});
  tab->send_json({{"type", "result"}, {"command_id", ack["command_id"]}, {"status", "completed"}, {"result", 1}});
  // The result reaches /observe asynchronously, so the test polls until it appears.
  ASSERT_TRUE(eventually([&] { return !observe()["results"].empty(); }));
  json seen = observe();
  EXPECT_EQ(seen["client_id"], "tab-1");
  EXPECT_EQ(seen["revision"], 5);
  const std::string raw = call({.target = "/observe", .headers = {{"X-Session", session}}}).body();
  EXPECT_NE(raw.find(R"("results":[{"command_id":)" + ack["command_id"].dump() +
                     R"(,"client_id":"tab-1","status":"completed","result":1}])"),
            std::string::npos)
      << raw;
  // Later commands carry the revision of the last observation.
  EXPECT_EQ(json::parse(input("{}").body())["expected_revision"], 5);

  // A second browser: an unbound session must choose.
  auto other = socket("/api/ui/stream?client_id=tab-2");
  other->read_json();
  // With two browsers connected, an unbound session's input is refused and observe names no
  // client.
  HttpAnswer ambiguous = input("{}");
  EXPECT_EQ(ambiguous.result_int(), 409);
  EXPECT_EQ(ambiguous.body(), R"({"error":"multiple browser clients are connected; join with client_id"})");
  EXPECT_EQ(observe()["browser_count"], 2);
  EXPECT_TRUE(observe()["client_id"].is_null());

  // Closing a tab with three commands pending interrupts each of them.
  const std::string bound =
      json::parse(call({.method = "POST", .target = "/join?client_id=tab-2&name=b"}).body())["session"];
  // This session was joined with client_id=tab-2, so its commands go to that tab despite there
  // being two.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(input("{}", bound).result_int(), 200);
  // Closing the tab marks each of the three pending commands interrupted with client_disconnected.
  other->close();
  ASSERT_TRUE(eventually([&] { return observe(bound)["results"].size() == 3; }));
  for (const json& result : observe(bound)["results"]) {
    EXPECT_EQ(result["status"], "interrupted");
    EXPECT_EQ(result["error"]["code"], "client_disconnected");
  }
}

TEST_F(LiveChannels, TheAgentGuideIsServedAsWritten) {
  // The guide is compared byte for byte with the golden file in the source tree.
  HttpAnswer guide = call({.target = "/api.md"});
  EXPECT_EQ(guide.result_int(), 200);
  EXPECT_EQ(guide[boost::beast::http::field::content_type], "text/markdown; charset=utf-8");
  std::ifstream golden(in_source("tests/app/data/api.md"), std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(guide.body(), expected.str());
}

TEST_F(LiveChannels, EverySocketRefusesAnotherOriginBeforeAnythingElse) {
  // The refused origins are a foreign host, localhost on another port, and "null"; each gets 403
  // on every socket path.
  const std::string port = std::to_string(app_->port());
  for (const char* target : {"/api/events/stream", "/api/ui/stream?client_id=c", "/api/terminals/t1/stream",
                             "/api/agent-sessions/s1/stream"}) {
    for (const std::string origin : {"http://evil.example", "http://localhost:1", "null"}) {
      SCOPED_TRACE(std::string(target) + " from " + origin);
      auto opened = WsClient::open("127.0.0.1", app_->port(), target, {{"Origin", origin}});
      ASSERT_TRUE(std::holds_alternative<WsClient::Refusal>(opened));
      EXPECT_EQ(std::get<WsClient::Refusal>(opened).result_int(), 403);
    }
  }
  // An empty Origin is also refused on the UI stream, with its own message.
  auto without = WsClient::open("127.0.0.1", app_->port(), "/api/ui/stream?client_id=c", {{"Origin", ""}});
  ASSERT_TRUE(std::holds_alternative<WsClient::Refusal>(without));
  EXPECT_EQ(std::get<WsClient::Refusal>(without).body(),
            R"({"error":"UI driver requires a same-host browser origin"})");
}

}  // namespace
}  // namespace zorvane::test
