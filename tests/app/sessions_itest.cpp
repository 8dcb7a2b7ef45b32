// World, replay and recording sessions through the real `zorvane app` and its daemon, with the
// stand-in child server (tests/app/stand_ins/replay_child.py) as world and replay: opening,
// listing, closing, a child that ends by itself, the refusals, the replay's command and folder,
// the pages, the forwarding of controls, the external view and its WebSocket, and the end of the
// app.

#include "app_client.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/json_lines.hpp"
#include "test_support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

fs::path stand_ins() { return source_dir() / "tests/app/stand_ins"; }
// Every world, replay and manifest in these tests runs this one script. Knobs and arguments set
// what it does.
std::string child_script() { return (stand_ins() / "replay_child.py").string(); }

// A TOML array of the stand-in's command, with knobs set through env(1).
std::string stand_in_command(const std::vector<std::string>& knobs = {}) {
  // Builds the TOML array by hand. With knobs {"STANDIN_EXIT=3"} the result is ["env",
  // "STANDIN_EXIT=3", "python3", "<script>"]. Knobs are pasted in unescaped, so none may hold a
  // quote or a backslash.
  std::string out = "[\"env\"";
  for (const auto& knob : knobs) out += ", \"" + knob + "\"";
  return out + ", \"python3\", \"" + child_script() + "\"]";
}

bool process_gone(pid_t pid) {
  // A failed signal-0 probe means the process cannot be reached, and that counts as gone. A
  // successful probe is not enough, because a zombie still answers it.
  if (::kill(pid, 0) != 0) return true;
  // Adopted and not yet reaped by its new parent: ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Reads the whole stat line. If the process vanished in between, the text is empty and the check
  // below counts it as gone.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold ')', so the last one marks its end.
  // The state letter follows one space later: "812 (python3) Z 1 ..." gives "Z".
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// One HTTP exchange written and read by hand, a piece at a time, so a test can stop half-way and
// look at the other side. Every wait is bounded; a peer that stops taking or giving fails it.
class RawConnection {
 public:
  // If the socket fails to open, fd_ holds -1, which connect then rejects, so both failures end in
  // the same throw. The connect blocks; later reads and writes stay bounded through polls and
  // MSG_DONTWAIT.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }

  // Sends every byte, or throws when the peer takes none for 60 s.
  void send(std::string_view bytes) {
    // Each pass waits for room, then sends whatever the kernel takes. A short write leaves the
    // rest for the next pass.
    while (!bytes.empty()) {
      wait_for(POLLOUT, "the server stopped taking the body");
      // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end
      // the test run. MSG_DONTWAIT keeps a full buffer from blocking beyond the poll's bound.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // EAGAIN and EINTR go round for another poll. Any other error ends the exchange with a
      // throw.
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("send failed");
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the answer's head; the status line and headers as received.
  std::string read_head() {
    // Receives chunk after chunk until the blank line that closes the head shows up in the pending
    // bytes.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) receive();
    // end + 4 keeps the closing CRLF CRLF in the returned head.
    std::string head = pending_.substr(0, end + 4);
    // Bytes that arrived after the head in the same chunks are the body's start. They are counted
    // but dropped, since only the count is checked later. read_head must therefore run before
    // read_body_until, which adds to this count.
    body_bytes_ = pending_.size() - head.size();
    pending_.clear();
    return head;
  }

  // Reads body bytes until `count` of them have come in all.
  void read_body_until(std::size_t count) {
    // Counts bytes and drops them. One chunk may carry past `count`, so the total equals `count`
    // exactly only when the peer has sent nothing further.
    while (body_bytes_ < count) {
      receive();
      body_bytes_ += pending_.size();
      pending_.clear();
    }
  }
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  void wait_for(short events, const char* failure) {
    pollfd p{fd_.get(), events, 0};
    // poll returns 1 on readiness, and also on a hang-up or error, which the send or recv that
    // follows then reports. A 60 s timeout (0) or a poll error (-1) throws `failure`.
    if (::poll(&p, 1, 60'000) != 1) throw std::runtime_error(failure);
  }
  void receive() {
    wait_for(POLLIN, "nothing more came in 60 s");
    // Up to 64 KiB per read. A larger arrival is taken over several calls.
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    // 0 is an orderly close by the peer. It fails any read that still expects bytes.
    if (n <= 0) throw std::runtime_error("the connection ended");
    pending_.append(chunk, static_cast<std::size_t>(n));
  }

  util::UniqueFd fd_;
  std::string pending_;
  std::size_t body_bytes_ = 0;
};

// The change events the stream sent, up to and including the first `event`; heartbeats and file
// batches are passed over.
std::vector<std::string> changes_until(WsClient& stream, const std::string& event) {
  // The first pass always reads. The loop stops once the latest change is `event`, and every
  // change before it is kept in order. Each wait is bounded at 30 s.
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != event) {
    const json message = stream.read_json(30s);
    if (message["type"] == "change") seen.push_back(message["event"]);
  }
  return seen;
}

class Sessions : public testing::Test {
 protected:
  void SetUp() override {
    // The root must exist before the app is started with it as its argument.
    fs::create_directories(root());
    app_ = std::make_unique<AppProcess>(
        std::vector<std::string>{root().string(), "--no-open"},
        std::vector<std::pair<std::string, std::string>>{{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"},
                                                         {"STANDIN_DIR", out().string()},
                                                         {"PYTHONPATH", stand_ins().string()}});
    // An ASSERT in SetUp keeps the test body from running against an app that never came up. err()
    // shows why it failed.
    ASSERT_TRUE(app_->started()) << app_->err();
  }

  // The root is a subfolder of the temp dir, so tests can put folders such as "elsewhere" and
  // "outside" beside it, outside the app root.
  fs::path root() const { return dir_ / "root"; }
  fs::path out() const { return dir_.path(); }

  // Each call is one HTTP exchange with the app on the port it reports.
  HttpAnswer call(HttpCall c) { return http_call("127.0.0.1", app_->port(), c); }
  HttpAnswer post_json(const std::string& target, const json& body) {
    return call(
        {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()});
  }
  // Parses the listing directly. An answer that is not JSON throws and fails the test.
  json sessions() { return json::parse(call({.target = "/api/sessions"}).body()); }
  // The runs the app's daemon has registered, asked of the daemon itself.
  std::vector<daemon_api::protocol::RunDescriptor> daemon_runs() {
    // The app's daemon keeps its runtime and state roots under the app process's own directory.
    // The client connects anew on each call, so every check sees the daemon's current list.
    const fs::path world = app_->dir().path();
    auto daemon = daemon_api::client::DaemonClient::connect(
        daemon_api::paths::DaemonPaths::from_roots(world / "runtime", world / "state"));
    return daemon.request(daemon_api::protocol::method::ListRuns{}).runs;
  }

  // The name line comes first, then the test's own TOML. An empty rest gives a world with no [run]
  // table.
  void world(const std::string& name, const std::string& toml_rest) {
    write_file(root() / name / "world.toml", "name = \"" + name + "\"\n" + toml_rest);
  }

  // What the child on `port` was started with.
  json start_of(std::uint16_t port) {
    const fs::path file = out() / ("start-" + std::to_string(port) + ".json");
    // The wait's result is not checked. If the file never appears, the read and parse below fail
    // instead.
    eventually([&] { return fs::exists(file); }, 30s);
    return json::parse(read_file(file));
  }
  std::vector<json> requests_of(std::uint16_t port) {
    // One JSON object per request the child saw, in arrival order, so back() is the latest.
    return test::read_json_lines(out() / ("requests-" + std::to_string(port) + ".jsonl"));
  }

  // Opens and checks the answer is a session; its info.
  json open(const std::string& route, const json& body) {
    // EXPECT rather than ASSERT: a failed open is reported, and its body is still parsed and
    // returned.
    HttpAnswer answer = post_json(route, body);
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return json::parse(answer.body());
  }

  TempDir dir_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(Sessions, AWorldIsOpenedListedAndClosedWithWhatItLeftBehind) {
  // With the grandchild knob, the child's report carries a "grandchild" pid, which the close must
  // also end.
  world("demo", "[run]\ncommand = " + stand_in_command({"STANDIN_GRANDCHILD=1"}) + "\n");
  // "exits" is opened only at the end, to show that a failed open sends no session event.
  world("exits", "[run]\ncommand = " + stand_in_command({"STANDIN_EXIT=3"}) + "\n");
  auto stream = WsClient::connect("127.0.0.1", app_->port(), "/api/events/stream");
  // The stream says "ready" first. Reading it before the open makes sure the open's event is on
  // this stream.
  ASSERT_EQ(stream->read_json()["type"], "ready");
  EXPECT_EQ(sessions(), json::array());
  const json info = open("/api/worlds/open", {{"dir", "demo"}});
  // Drains the open's event, so the close's event can be matched on its own later.
  changes_until(*stream, "sessions.changed");
  const std::uint16_t port = info["port"];
  const std::string canonical = fs::canonical(root() / "demo").string();
  EXPECT_EQ(info["kind"], "world");
  EXPECT_EQ(info["world_dir"], canonical);
  EXPECT_EQ(info["name"], "demo");
  EXPECT_EQ(info["ready"], true);
  // Ids, like the tokens checked below, are 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(info["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  const fs::path run_file = info["run_file"].get<std::string>();
  EXPECT_TRUE(fs::exists(run_file));
  EXPECT_FALSE(info["run_id"].get<std::string>().empty());

  // The child's report records its pid, working directory and environment as the child saw them.
  const json start = start_of(port);
  // A world runs in its canonical folder, the same path as its world_dir.
  EXPECT_EQ(start["cwd"], canonical);
  EXPECT_EQ(start["env"]["WORLD_HOST"], "127.0.0.1");
  EXPECT_EQ(start["env"]["WORLD_PORT"], std::to_string(port));
  EXPECT_EQ(start["env"]["WORLD_BASE_PATH"], "/");
  for (const char* token : {"WORLD_OPERATOR_TOKEN", "WORLD_SPECTATOR_TOKEN"}) {
    EXPECT_TRUE(std::regex_match(start["env"][token].get<std::string>(), std::regex("[0-9a-f]{32}"))) << token;
  }
  // The spectator token appears both in the info and in the child's environment. The operator
  // token appears only in the environment.
  EXPECT_EQ(start["env"]["WORLD_SPECTATOR_TOKEN"], info["spectator_token"]);
  // Without a [transport] table, no DDS domain is set.
  EXPECT_FALSE(start["env"].contains("WORLD_DDS_DOMAIN_ID"));

  const json listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  // The listing holds exactly the info the open returned, key for key.
  EXPECT_EQ(listed[0], info);
  const auto registered = daemon_runs();
  ASSERT_EQ(registered.size(), 1u);
  // The daemon has registered the session's run under the same id and run file.
  EXPECT_EQ(registered[0].id, info["run_id"]);
  EXPECT_EQ(registered[0].run_file, info["run_file"]);

  const pid_t child = start["pid"];
  const pid_t grandchild = start["grandchild"];
  // The close answers only after tearing the session down, so the checks that follow need no
  // waiting.
  HttpAnswer closed = call({.method = "DELETE", .target = "/api/sessions/" + info["id"].get<std::string>()});
  EXPECT_EQ(closed.result_int(), 200);
  EXPECT_EQ(closed.body(), R"({"ok":true})");
  // Gone by the time the answer came.
  EXPECT_TRUE(process_gone(child));
  // The grandchild is gone too, not only the direct child.
  EXPECT_TRUE(process_gone(grandchild));
  // The run file's outcome is "stopped" for a closed session.
  EXPECT_EQ(json::parse(read_file(run_file))["outcome"], "stopped");
  EXPECT_EQ(sessions(), json::array());
  // The run is no longer registered with the daemon.
  EXPECT_TRUE(daemon_runs().empty());
  // The close sends its own "sessions.changed", drained here.
  changes_until(*stream, "sessions.changed");
  HttpAnswer again = call({.method = "DELETE", .target = "/api/sessions/" + info["id"].get<std::string>()});
  // A second close of the same id finds nothing, answers 404, and sends no event.
  EXPECT_EQ(again.result_int(), 404);
  EXPECT_EQ(again.body(), R"({"error":"unknown session"})");
  // A child that exits before it becomes ready makes the open answer 500.
  EXPECT_EQ(post_json("/api/worlds/open", {{"dir", "exits"}}).result_int(), 500);

  // A new terminal's event comes after everything sent before it: by then the open and the close
  // above told of themselves once each, and the refused close and the failed open not at all.
  // (The run poller tells of the failed open's run when its tick sees it: not a session's event.)
  ASSERT_EQ(post_json("/api/terminals", json::object()).result_int(), 201);
  // Reads up to the terminal's "runtime.changed". Anything before it that is not a run event would
  // be a stray session event.
  std::vector<std::string> later = changes_until(*stream, "runtime.changed");
  // "runs.changed" can come at any tick of the run poller, so it is dropped before comparing.
  std::erase(later, "runs.changed");
  // Only the terminal's own event is left: no session event came for the refused close or the
  // failed open.
  EXPECT_EQ(later, std::vector<std::string>{"runtime.changed"});
}

TEST_F(Sessions, AChildThatEndsByItselfIsReapedAndItsRunFinishedWithItsOutcome) {
  // "brief" ends by itself after becoming ready. "calm" keeps running, so the listing can be
  // checked with one live session and one ended session.
  world("brief", "[run]\ncommand = " + stand_in_command({"STANDIN_EXIT_AFTER_READY=1"}) + "\n");
  world("calm", "[run]\ncommand = " + stand_in_command() + "\n");
  auto stream = WsClient::connect("127.0.0.1", app_->port(), "/api/events/stream");
  ASSERT_EQ(stream->read_json()["type"], "ready");
  const json calm = open("/api/worlds/open", {{"dir", "calm"}});
  const json info = open("/api/worlds/open", {{"dir", "brief"}});
  // The pid is read from the report, which stays on disk after the child ends.
  const pid_t child = start_of(info["port"])["pid"];
  // Two events for the two opens. The third, awaited next, is the end of "brief".
  changes_until(*stream, "sessions.changed");
  changes_until(*stream, "sessions.changed");
  // The change comes once the child is reaped (no longer a zombie of the app) and its run is
  // finished; it stays listed, with its end, beside the world that still runs.
  changes_until(*stream, "sessions.changed");
  // Signal 0 fails only once the zombie is reaped. An unreaped child would still accept it.
  EXPECT_NE(::kill(child, 0), 0);
  const fs::path run_file = info["run_file"].get<std::string>();
  // The child's nonzero exit is recorded as "failed", not "stopped".
  EXPECT_EQ(json::parse(read_file(run_file))["outcome"], "failed");
  const auto registered = daemon_runs();
  // Only the calm world's run is still registered with the daemon.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].id, calm["run_id"]);
  json ended = info;
  // An ended session is listed as its open info plus an "ended" object holding the outcome and the
  // exit status.
  ended["ended"] = {{"outcome", "failed"}, {"status", "exit status: 3"}};
  const json listed = sessions();
  EXPECT_EQ(listed.size(), 2u);
  // find is used because the listing's order is not checked.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), ended) != listed.end()) << listed.dump();
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), calm) != listed.end()) << listed.dump();

  // Closing it finishes nothing again.
  EXPECT_EQ(call({.method = "DELETE", .target = "/api/sessions/" + info["id"].get<std::string>()}).result_int(), 200);
  // Closing an ended session answers 200 but leaves the outcome "failed" instead of writing
  // "stopped".
  EXPECT_EQ(json::parse(read_file(run_file))["outcome"], "failed");
  // After the close, only the calm world is listed.
  EXPECT_EQ(sessions(), json::array({calm}));
}

TEST_F(Sessions, TheInfoKeysComeInTheirOrder) {
  world("demo", "[run]\ncommand = " + stand_in_command() + "\n");
  HttpAnswer answer = post_json("/api/worlds/open", {{"dir", "demo"}});
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  // Matches the raw body rather than parsed JSON, so the keys must come in exactly this order,
  // with no spaces and no extra keys.
  EXPECT_TRUE(std::regex_match(
      answer.body(),
      std::regex(R"(\{"id":"[0-9a-f]{32}","kind":"world","world_dir":"[^"]+","name":"demo","run_id":"[^"]+",)"
                 R"("run_file":"[^"]+","port":[0-9]+,"spectator_token":"[0-9a-f]{32}","ready":true\})")))
      << answer.body();
}

TEST_F(Sessions, ADdsWorldGetsItsDomainFromThePort) {
  // The [transport] table with type "dds" is what adds the DDS variables checked below.
  world("dds", "[run]\ncommand = " + stand_in_command() + "\n[transport]\ntype = \"dds\"\n");
  const json info = open("/api/worlds/open", {{"dir", "dds"}});
  const std::uint16_t port = info["port"];
  const json start = start_of(port);
  // The domain comes from the port. For port 40000: 40000 % 232 = 96, plus 1 gives 97, so domains
  // range from 1 to 232.
  EXPECT_EQ(start["env"]["WORLD_DDS_DOMAIN_ID"], std::to_string(port % 232 + 1));
  EXPECT_EQ(start["env"]["WORLD_DDS_INTERFACE"], "lo");
}

TEST_F(Sessions, BadOpensAnswerTheirStatusAndLeaveNothingRunning) {
  world("norun", "");
  world("badtoml", "[run\n");
  world("unstartable", "[run]\ncommand = [\"/nonexistent/program\"]\n");
  world("exits", "[run]\ncommand = " + stand_in_command({"STANDIN_EXIT=3"}) + "\n");
  // "empty" has no world.toml, which gives the read failure listed below.
  fs::create_directories(root() / "empty");
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/world.toml", "name = \"x\"\n[run]\ncommand = [\"true\"]\n");
  // The link lies inside the root but points outside it, and it is refused just like
  // "../elsewhere".
  fs::create_directory_symlink(dir_ / "elsewhere", root() / "link");
  const std::string json_type = "application/json";
  // Expected bodies are prefixes, so messages that go on with paths or OS detail still match.
  const struct {
    std::string body;
    std::string content_type;
    int status;
    std::string message;  // a prefix of the answer's body
  } cases[] = {
      {R"({"dir":"norun"})", json_type, 400, R"({"error":"world.toml has no [run].command"})"},
      {R"({"dir":"empty"})", json_type, 400, R"({"error":"failed to read )"},
      {R"({"dir":"badtoml"})", json_type, 400, R"({"error":"failed to parse )"},
      {R"({"dir":"../elsewhere"})", json_type, 403, R"({"error":"world dir is outside the app root"})"},
      {R"({"dir":"link"})", json_type, 403, R"({"error":"world dir is outside the app root"})"},
      {R"({"dir":"missing"})", json_type, 400, R"x({"error":"world dir: No such file or directory (os error 2)"})x"},
      {R"({"dir":"unstartable"})", json_type, 500, R"({"error":")"},
      {R"({"dir":"exits"})", json_type, 500,
       R"({"error":"child server exited before it became ready (exit status: 3); see )"},
      {R"({"dir":"norun"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"dir":)", json_type, 400, "Failed to parse the request body as JSON"},
      {R"({"path":"norun"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: missing field `dir`"},
  };
  // Every case posts to the same route with its own content type. The last three cases fail on the
  // request itself: wrong content type (415), broken JSON (400), and no "dir" field (422).
  for (const auto& c : cases) {
    HttpAnswer answer = call({.method = "POST",
                              .target = "/api/worlds/open",
                              .headers = {{"Content-Type", c.content_type}},
                              .body = c.body});
    EXPECT_EQ(answer.result_int(), c.status) << c.body << " " << answer.body();
    EXPECT_TRUE(answer.body().starts_with(c.message)) << c.body << " " << answer.body();
  }
  // No refused open left a session behind.
  EXPECT_EQ(sessions(), json::array());
}

TEST_F(Sessions, AReplayRunsItsRecordingsCommandInItsFolder) {
  // r1 declares two recordings, each with its own command. "legacy" has no "schema" field and no
  // recording list, only a record_dir holding a.h5.
  const fs::path runs = dir_ / "runs";
  // The app fills in {recording} and {port}; the expected argv below shows what they become.
  const std::string command = R"(["python3", ")" + child_script() + R"(", "-m", "{recording}", "--port={port}"])";
  write_file(runs / "r1/run.json", R"({"schema":"zorvane.run","schema_version":2,"world":{"source_dir":")" +
                                       (dir_ / "src").string() + R"(","record_dir":"recordings","replay_command":)" +
                                       command + R"(},"recordings":[{"path":"episodes/e1.bin","replay_command":)" +
                                       command + R"(},{"path":"episodes/e2.bin","replay_command":)" + command + "}]}");
  write_file(runs / "legacy/run.json", R"({"schema_version":2,"world":{"source_dir":")" + (dir_ / "src").string() +
                                           R"(","record_dir":"recordings","replay_command":)" + command + "}}");
  write_file(runs / "legacy/recordings/a.h5", "");
  fs::create_directories(dir_ / "src");
  // Only the folder is made. The recording files themselves are never written, yet the replay
  // still opens.
  fs::create_directories(runs / "r1/episodes");

  // Without "recording" in the body, the first declared one, episodes/e1.bin, is chosen.
  const json first = open("/api/replays", {{"run", (runs / "r1/run.json").string()}});
  EXPECT_EQ(first["kind"], "replay");
  EXPECT_EQ(first["source_run_file"], (runs / "r1/run.json").string());
  EXPECT_EQ(first["recording"], "episodes/e1.bin");
  EXPECT_FALSE(first.contains("entry_path"));
  const std::uint16_t port = first["port"];
  const json start = start_of(port);
  // {recording} becomes the absolute path under the run's folder, and {port} is filled in inside
  // "--port=". The reported argv starts at the script.
  EXPECT_EQ(start["argv"],
            json({child_script(), "-m", (runs / "r1/episodes/e1.bin").string(), "--port=" + std::to_string(port)}));
  // A replay runs in the folder that holds its recording.
  EXPECT_EQ(start["cwd"], (runs / "r1/episodes").string());
  // Ready although it answers / with 404.
  EXPECT_EQ(first["ready"], true);

  const json second =
      open("/api/replays", {{"run", (runs / "r1/run.json").string()}, {"recording", "episodes/e2.bin"}});
  EXPECT_EQ(second["recording"], "episodes/e2.bin");

  // The legacy run's recording is found in its record_dir. It gets the "replay/view" entry path
  // and runs in the world's source_dir.
  const json legacy = open("/api/replays", {{"run", (runs / "legacy/run.json").string()}});
  EXPECT_EQ(legacy["recording"], "recordings/a.h5");
  EXPECT_EQ(legacy["entry_path"], "replay/view");
  EXPECT_EQ(start_of(legacy["port"])["cwd"], (dir_ / "src").string());

  const struct {
    json body;
    std::string error;
  } refused[] = {
      {{{"run", (runs / "r1/run.json").string()}, {"recording", "./episodes/e1.bin"}},
       "recording './episodes/e1.bin' is not declared in the run file"},
      {{{"run", (runs / "r1/RUN.json").string()}}, "path must point to a run.json file"},
      {{{"run", (runs / "none/run.json").string()}}, "run file not found: " + (runs / "none/run.json").string()},
  };
  // A recording must match a declared path as written, so "./episodes/e1.bin" is refused. The file
  // name must be exactly run.json, case included. Each refusal is a one-key JSON error with status
  // 400.
  for (const auto& c : refused) {
    HttpAnswer answer = post_json("/api/replays", c.body);
    EXPECT_EQ(answer.result_int(), 400) << c.body;
    EXPECT_EQ(answer.body(), json({{"error", c.error}}).dump()) << c.body;
  }
  // The three opens above each added a session; the refused ones added none.
  EXPECT_EQ(sessions().size(), 3u);
}

TEST_F(Sessions, StandaloneRecordingsAreManifestsOrMarkedHdf5Files) {
  write_file(root() / "demos/demo.replay.toml",
             "recording = \"demo.bin\"\ncommand = [\"python3\", \"" + child_script() + "\"]\n");
  write_file(root() / "demos/demo.bin", "");
  // Same contents under an upper-case suffix. It is refused below, so the suffix match is
  // case-sensitive.
  write_file(root() / "demos/Demo.REPLAY.toml", read_file(root() / "demos/demo.replay.toml"));
  write_file(root() / "demos/nocommand.replay.toml", "recording = \"demo.bin\"\n");
  write_file(root() / "demos/norecording.replay.toml", "command = [\"x\"]\n");
  write_file(root() / "demos/gone.replay.toml", "recording = \"gone.bin\"\ncommand = [\"x\"]\n");
  // Eight signature bytes, 64 zero bytes, then a marker string. The test relies on this marking to
  // let the file open without a manifest.
  write_file(root() / "clips/clip.h5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(64, '\0') + "mujoco-h5-v1");
  fs::create_directories(dir_ / "outside");
  // A manifest outside the root, to be refused with 403.
  write_file(dir_ / "outside/x.replay.toml", "recording = \"x\"\n");

  // A manifest's recording is resolved against the manifest's own folder and reported as a
  // canonical absolute path.
  const json manifest = open("/api/recordings/open", {{"source", "demos/demo.replay.toml"}});
  const std::string demos = fs::canonical(root() / "demos").string();
  EXPECT_EQ(manifest["recording"], demos + "/demo.bin");
  EXPECT_FALSE(manifest.contains("source_run_file"));
  EXPECT_FALSE(manifest.contains("entry_path"));
  EXPECT_EQ(start_of(manifest["port"])["cwd"], demos);

  // The marked file opens with no manifest and gets the "replay/view" entry path.
  const json clip = open("/api/recordings/open", {{"source", "clips/clip.h5"}});
  EXPECT_EQ(clip["entry_path"], "replay/view");
  const json clip_start = start_of(clip["port"]);
  const std::string clips = fs::canonical(root() / "clips").string();
  EXPECT_EQ(clip_start["cwd"], clips);
  // The stand-in module ran under "python3" with the recording and the port.
  EXPECT_EQ(clip_start["argv"][1], clips + "/clip.h5");
  // The port is passed as its own argument, after the recording.
  EXPECT_EQ(clip_start["argv"][3], std::to_string(clip["port"].get<int>()));

  const struct {
    std::string source;
    int status;
    std::string error;
  } refused[] = {
      {"demos/Demo.REPLAY.toml", 400, "file is not a supported Zorvane recording"},
      {"demos/nocommand.replay.toml", 400, "replay manifest has no command"},
      {"demos/norecording.replay.toml", 400,
       "failed to parse replay manifest '" + demos + "/norecording.replay.toml': missing field `recording`"},
      {"demos/gone.replay.toml", 400, "recording not found: " + demos + "/gone.bin"},
      {"../outside/x.replay.toml", 403, "recording source is outside the app root"},
      {"demos/none.h5", 400, "recording source path: No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    HttpAnswer answer = post_json("/api/recordings/open", {{"source", c.source}});
    EXPECT_EQ(answer.result_int(), c.status) << c.source;
    EXPECT_EQ(answer.body(), json({{"error", c.error}}).dump()) << c.source;
  }
}

// A session of the stand-in replay, for the pages and the forwarding.
class ReplaySession : public Sessions {
 protected:
  // Opens a manifest replay of an empty demo.h5 before each test. id_ addresses it through the
  // app, and port_ reaches the child directly.
  void SetUp() override {
    Sessions::SetUp();
    write_file(root() / "demos/demo.replay.toml",
               "recording = \"demo.h5\"\ncommand = [\"python3\", \"" + child_script() + "\"]\n");
    write_file(root() / "demos/demo.h5", "");
    info_ = open("/api/recordings/open", {{"source", "demos/demo.replay.toml"}});
    id_ = info_["id"];
    port_ = info_["port"];
  }
  // Every session route sits under /sessions/<id>.
  std::string base() const { return "/sessions/" + id_; }

  json info_;
  std::string id_;
  std::uint16_t port_ = 0;
};

TEST_F(ReplaySession, PagesAreThePlayerUnderTheSessionsPathUntilItCloses) {
  HttpAnswer page = call({.target = base()});
  EXPECT_EQ(page.result_int(), 200);
  // The player page gets a <base href> set to the session's path with a trailing slash, so its
  // relative asset links resolve under the session.
  EXPECT_NE(page.body().find("<head>\n    <base href=\"" + base() + "/\" />"), std::string::npos);
  EXPECT_EQ(call({.target = base() + "/ui"}).body(), page.body());
  HttpAnswer script = call({.target = base() + "/ui/main.js"});
  EXPECT_EQ(script.result_int(), 200);
  EXPECT_EQ(script[boost::beast::http::field::content_type], "text/javascript");
  EXPECT_EQ(script[boost::beast::http::field::cache_control], "no-cache");
  EXPECT_EQ(call({.target = base() + "/ui/renderers/default.js"}).result_int(), 200);
  // A doubled "ui", a ".." step and an unknown file all get the same plain-text 404.
  for (const char* missing : {"/ui/ui/main.js", "/ui/../index.html", "/ui/missing.js"}) {
    HttpAnswer answer = call({.target = base() + missing});
    EXPECT_EQ(answer.result_int(), 404) << missing;
    EXPECT_EQ(answer.body(), "Replay UI asset not found") << missing;
  }
  // "/ui//" answers, but with no <base> tag in its body.
  EXPECT_EQ(call({.target = base() + "/ui//"}).body().find("<base"), std::string::npos);
  EXPECT_EQ(call({.target = base() + "/replay/agent?x=1"}).body(), R"({"enabled":false,"messages":[]})");
  EXPECT_EQ(call({.target = base() + "/replay/metadata"}).body(), R"({"enabled":false,"metadata":null})");
  EXPECT_EQ(call({.target = base() + "/replay/workspace"}).body(), R"({"enabled":false,"events":[]})");
  // The external view's URL is the session's relay prefix followed by the child's entry path.
  EXPECT_EQ(call({.target = base() + "/replay/external-view"}).body(),
            R"({"enabled":true,"url":")" + base() + R"(/replay/external/replay/view"})");

  ASSERT_EQ(call({.method = "DELETE", .target = "/api/sessions/" + id_}).result_int(), 200);
  // After the close, pages, assets and replay calls all answer the same JSON 404.
  for (const char* path : {"", "/ui", "/ui/main.js", "/replay/agent", "/replay/info", "/replay/external-view"}) {
    HttpAnswer answer = call({.target = base() + path});
    EXPECT_EQ(answer.result_int(), 404) << path;
    EXPECT_EQ(answer.body(), R"({"error":"unknown session"})") << path;
  }
}

TEST_F(ReplaySession, ControlsReachTheChildWithTheBrowsersHeadersAndBody) {
  // Keep-Alive is a hop-by-hop header, and the check below shows it is not passed on to the child.
  HttpAnswer answer = call({.method = "POST",
                            .target = base() + "/replay/seek?tick=120",
                            .headers = {{"X-Custom", "one"}, {"Content-Type", "text/plain"}, {"Keep-Alive", "5"}},
                            .body = "payload"});
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_EQ(answer["X-Stand-In"], "replay");
  EXPECT_EQ(answer["Content-Security-Policy"], "sandbox allow-scripts allow-forms allow-popups");
  EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  const json seen = json::parse(answer.body());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/replay/seek?tick=120");
  // 7 is the length of "payload".
  EXPECT_EQ(seen["body_bytes"], 7);
  std::map<std::string, std::string> headers;
  for (const auto& pair : seen["headers"]) headers[pair[0]] = pair[1];
  EXPECT_EQ(headers["X-Custom"], "one");
  // Host is rewritten to the child's own address rather than the app's.
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(headers.contains("Keep-Alive"));

  // Each case pairs a route under base() with the target the child must log. Control routes keep
  // their path; "/replay/external" is cut off, and the query and percent-escapes pass through
  // untouched.
  const struct {
    std::string method;
    std::string target;
    std::string reaches;
  } cases[] = {
      {"GET", "/replay/info", "/replay/info"},
      {"POST", "/replay/play", "/replay/play"},
      {"POST", "/replay/pause", "/replay/pause"},
      {"POST", "/replay/speed?value=2", "/replay/speed?value=2"},
      {"POST", "/replay/skip-idle?enabled=true", "/replay/skip-idle?enabled=true"},
      {"POST", "/replay/play-range?start_tick=1&end_tick=2", "/replay/play-range?start_tick=1&end_tick=2"},
      {"GET", "/replay/external/replay/view?x=1", "/replay/view?x=1"},
      // A captured path beginning with "/" loses it.
      {"GET", "/replay/external//replay/a", "/replay/a"},
      {"GET", "/replay/external/replay/info?", "/replay/info?"},
      {"GET", "/replay/external/replay/a%20b%3Fc", "/replay/a%20b%3Fc"},
  };
  for (const auto& c : cases) {
    HttpAnswer relayed = call({.method = c.method, .target = base() + c.target});
    EXPECT_EQ(relayed.result_int(), 200) << c.target << " " << relayed.body();
    // back() is the child's latest request, so each case is checked right after its own call.
    EXPECT_EQ(requests_of(port_).back()["target"], c.reaches) << c.target;
  }
  // A bare "/replay/external" reaches the child as "/", and the child's 404 is passed back.
  HttpAnswer root = call({.target = base() + "/replay/external"});
  EXPECT_EQ(root.result_int(), 404);
  EXPECT_EQ(requests_of(port_).back()["target"], "/");
  HttpAnswer redirect = call({.target = base() + "/replay/external/replay/redirect"});
  // A redirect is passed back rather than followed, with its Location exactly as the child sent
  // it.
  EXPECT_EQ(redirect.result_int(), 302);
  EXPECT_EQ(redirect[boost::beast::http::field::location], "/replay/elsewhere");
}

TEST_F(ReplaySession, LargeBodiesStreamThroughBothWays) {
  // 3 MiB: past the 2 MiB limit of bodies read whole.
  const std::string upload(3u << 20, 'u');
  HttpAnswer sent = call({.method = "POST", .target = base() + "/replay/seek", .body = upload});
  ASSERT_EQ(sent.result_int(), 200) << sent.body();
  // The child counts every byte of the body it received.
  EXPECT_EQ(json::parse(sent.body())["body_bytes"], upload.size());
  HttpAnswer got = call({.target = base() + "/replay/external/replay/big?bytes=5000000"});
  EXPECT_EQ(got.result_int(), 200);
  // 5,000,000 bytes come back whole through the relay.
  EXPECT_EQ(got.body().size(), 5000000u);
}

TEST_F(ReplaySession, TheChildAndTheClientEachSeeHalfABodyBeforeTheRestIsSent) {
  // 64 << 20 is 67,108,864 bytes, so each half is 33,554,432.
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const std::string half(kSize / 2, 'u');
  // Asks the child directly on its own port, not through the app, how many body bytes it has read
  // so far.
  auto child_has_read = [&] {
    return json::parse(http_call("127.0.0.1", port_, {.target = "/progress"}).body())["body_bytes"].get<std::size_t>();
  };

  RawConnection upload(app_->port());
  // The head announces the full length, but only half of the body follows at first.
  upload.send("POST " + base() + "/replay/seek HTTP/1.1\r\nHost: localhost:" + std::to_string(app_->port()) +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  upload.send(half);
  // The child reaching exactly half while the rest is still unsent shows the body is forwarded as
  // it arrives, not read whole first.
  EXPECT_TRUE(eventually([&] { return child_has_read() == half.size(); }, 60s)) << child_has_read();
  upload.send(half);
  // The answer's head comes only after the whole body has been sent.
  EXPECT_TRUE(upload.read_head().starts_with("HTTP/1.1 200 "));
  std::vector<json> uploads;
  for (const json& request : requests_of(port_))
    if (request["target"] == "/replay/seek") uploads.push_back(request);
  // The child logged exactly one upload, holding the full size.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body_bytes"], kSize);

  RawConnection download(app_->port());
  download.send("GET " + base() + "/replay/external/replay/halves?bytes=" + std::to_string(kSize) +
                " HTTP/1.1\r\nHost: localhost:" + std::to_string(app_->port()) + "\r\n\r\n");
  const std::string head = download.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  // The child holds the second half back until told; the client must have the first by then.
  download.read_body_until(kSize / 2);
  // The child holds the rest back, so the count cannot overshoot and must be exactly half.
  EXPECT_EQ(download.body_bytes(), kSize / 2);
  // Tells the child directly to send the second half.
  ASSERT_EQ(http_call("127.0.0.1", port_, {.target = "/release"}).result_int(), 200);
  download.read_body_until(kSize);
  EXPECT_EQ(download.body_bytes(), kSize);
}

TEST_F(ReplaySession, AWebSocketIsRelayedWithTheFirstSubprotocol) {
  // Both subprotocols are offered in one header value.
  auto socket = WsClient::connect("127.0.0.1", app_->port(), base() + "/replay/external/live",
                                  {{"Sec-WebSocket-Protocol", "a, b"}});
  // The child echoes each message back. The text message comes back as text.
  socket->send_text("hello");
  auto text = socket->read();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(text));
  EXPECT_EQ(std::get<WsMessage>(text).data, "hello");
  EXPECT_FALSE(std::get<WsMessage>(text).binary);
  // A binary message holding a zero byte comes back unchanged and still marked binary.
  socket->send_binary(std::string("\x00\x01\x02", 3));
  auto binary = socket->read();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(binary));
  EXPECT_TRUE(std::get<WsMessage>(binary).binary);
  EXPECT_EQ(std::get<WsMessage>(binary).data, std::string("\x00\x01\x02", 3));
  socket->close();
  bool asked = false;
  // Searches the child's log for the upgrade request to "/live" and checks that the offered list
  // reached it as sent.
  for (const json& request : requests_of(port_)) {
    if (request["target"] != "/live") continue;
    for (const auto& pair : request["headers"])
      asked = asked || (pair[0] == "Sec-WebSocket-Protocol" && pair[1] == "a, b");
  }
  EXPECT_TRUE(asked);

  // Upgrade headers on a POST route: refused, nothing forwarded.
  const std::size_t before = requests_of(port_).size();
  HttpAnswer refused = call({.method = "POST",
                             .target = base() + "/replay/play",
                             .headers = {{"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  // An upgrade on a POST control route answers 405. The unchanged request count shows the child
  // was never called.
  EXPECT_EQ(refused.result_int(), 405);
  EXPECT_EQ(requests_of(port_).size(), before);
}

TEST_F(ReplaySession, ASandboxedChildPageMayReachItsChildAndNothingElse) {
  // An Origin of "null" is what a page under the sandbox policy seen above sends.
  const Headers sandboxed = {{"Origin", "null"}};
  // The relay to the child accepts that origin.
  auto socket = WsClient::connect("127.0.0.1", app_->port(), base() + "/replay/external/live", sandboxed);
  socket->send_text("from the child's page");
  auto echoed = socket->read();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(echoed));
  EXPECT_EQ(std::get<WsMessage>(echoed).data, "from the child's page");
  HttpAnswer terminal = call({.method = "POST", .target = "/api/terminals", .headers = sandboxed});
  // The app's own API refuses it with 403.
  EXPECT_EQ(terminal.result_int(), 403);
  HttpAnswer seek = call({.method = "POST", .target = base() + "/replay/seek", .headers = sandboxed});
  // The replay controls refuse it too, even for this same session.
  EXPECT_EQ(seek.result_int(), 403);
}

TEST_F(Sessions, AWorldSessionIsNotAReplayAndADeadChildIsABadGateway) {
  world("demo", "[run]\ncommand = " + stand_in_command() + "\n");
  const json info = open("/api/worlds/open", {{"dir", "demo"}});
  const std::string base = "/sessions/" + info["id"].get<std::string>();
  // Replay controls on a world session answer 400 without reaching its child.
  HttpAnswer refused = call({.method = "POST", .target = base + "/replay/seek?tick=1", .body = "x"});
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(refused.body(), R"({"error":"session is not a replay"})");
  EXPECT_EQ(call({.target = base + "/replay/external-view"}).body(), R"({"enabled":false,"url":null})");
  // The agent route still answers 200 for a world session.
  EXPECT_EQ(call({.target = base + "/replay/agent"}).result_int(), 200);

  write_file(root() / "r.replay.toml", "recording = \"r.bin\"\ncommand = [\"python3\", \"" + child_script() + "\"]\n");
  write_file(root() / "r.bin", "");
  const json replay = open("/api/recordings/open", {{"source", "r.replay.toml"}});
  const pid_t pid = start_of(replay["port"])["pid"];
  ::kill(pid, SIGKILL);
  // Waits until the child is gone, so the request below cannot reach it.
  eventually([&] { return process_gone(pid); });
  HttpAnswer dead = call({.target = "/sessions/" + replay["id"].get<std::string>() + "/replay/info"});
  // A child that cannot be reached gives a 502 whose error begins with the relay's message.
  EXPECT_EQ(dead.result_int(), 502);
  EXPECT_TRUE(dead.body().starts_with(R"({"error":"world request failed: )")) << dead.body();
}

TEST_F(Sessions, EndingTheAppStopsEveryChildAndFinishesItsRun) {
  // Both signals are checked in one test. Each round ends by starting a fresh app through SetUp.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    world("demo", "[run]\ncommand = " + stand_in_command({"STANDIN_GRANDCHILD=1"}) + "\n");
    world("stubborn", "[run]\ncommand = " + stand_in_command({"STANDIN_IGNORE_TERM=1"}) + "\n");
    std::vector<pid_t> pids;
    std::vector<fs::path> run_files;
    for (const char* name : {"demo", "stubborn"}) {
      const json info = open("/api/worlds/open", {{"dir", name}});
      const json start = start_of(info["port"]);
      pids.push_back(start["pid"]);
      // Only the demo's report carries a grandchild pid; a null one is skipped.
      if (!start["grandchild"].is_null()) pids.push_back(start["grandchild"]);
      run_files.emplace_back(info["run_file"].get<std::string>());
    }
    // After the signal, the app must exit with status 0.
    EXPECT_EQ(app_->end_with(signal), 0);
    // Every child and grandchild is gone once the app has exited.
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    for (const fs::path& run_file : run_files) EXPECT_EQ(json::parse(read_file(run_file))["outcome"], "stopped");
    // The old app's object is dropped before SetUp starts the next one on the same root.
    app_.reset();
    SetUp();
  }
}

TEST_F(Sessions, AChildOutlivesNoKilledApp) {
  world("demo", "[run]\ncommand = " + stand_in_command() + "\n");
  const json info = open("/api/worlds/open", {{"dir", "demo"}});
  const pid_t child = start_of(info["port"])["pid"];
  ::kill(app_->pid(), SIGKILL);
  // Even after a SIGKILL, which leaves the app no chance to stop anything itself, the child must
  // end within 10 s.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }, 10s));
  // The daemon still answers after the app is killed, and it must drop the run within 30 s.
  EXPECT_TRUE(eventually([&] { return daemon_runs().empty(); }, 30s));
}

}  // namespace
}  // namespace zorvane::test
