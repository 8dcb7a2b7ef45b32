// Web previews and host routing through the real `zorvane app` and its daemon: detecting Vite
// entries, opening a preview on a project's node_modules/.bin/vite (the shim
// tests/app/stand_ins/vite_shim.py, which becomes the stand-in child server), reaching previews,
// world sessions and runs at "{id}.localhost", the Origin rule there, the WebSocket bridge, and
// stopping what a preview started.

#include "app_client.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/json_lines.hpp"
#include "test_support/sockets.hpp"
#include "test_support/ws_client.hpp"
#include "util/process.hpp"
#include "world/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;

fs::path stand_ins() { return source_dir() / "tests/app/stand_ins"; }

// A process counts as gone when signal 0 fails. It also counts as gone when it is a zombie, or
// when its /proc stat file cannot be read.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Adopted and not yet reaped by its new parent: ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in the stat line sits in parentheses and may itself contain ')'. The last ')'
  // is therefore used, and the state letter is two bytes after it, as in ") Z". Unreadable text is
  // empty and gives npos, which counts as gone.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Headers for a version 13 WebSocket upgrade. Tests copy them and add an Origin or a subprotocol
// offer as needed.
const Headers kUpgrade = {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// Each test gets a new temporary folder and a new app process serving root(). The shim writes its
// records into out() through STANDIN_DIR, and they are named by the preview's port.
class Previews : public testing::Test {
 protected:
  // Called again in one test to start a second app. Assigning app_ destroys the previous process,
  // and create_directories does nothing when the folder already exists.
  void SetUp() override {
    fs::create_directories(root());
    app_ = std::make_unique<AppProcess>(
        std::vector<std::string>{root().string(), "--no-open"},
        std::vector<std::pair<std::string, std::string>>{{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"},
                                                         {"STANDIN_DIR", out().string()}});
    ASSERT_TRUE(app_->started()) << app_->err();
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path out() const { return dir_.path(); }
  // Preview logs are written to previews/<id>.log under this home folder.
  fs::path home() const { return app_->dir().path() / "home"; }
  // The label before ".localhost" is what the app routes on: a preview id or a run id.
  std::string host(const std::string& label) const { return label + ".localhost:" + std::to_string(app_->port()); }

  HttpAnswer call(HttpCall c) { return http_call("127.0.0.1", app_->port(), c); }
  // Appends a Host naming the label, so the request is routed to that preview or run rather than
  // handled by the app's own API.
  HttpAnswer at(const std::string& label, HttpCall c) {
    c.headers.emplace_back("Host", host(label));
    return call(std::move(c));
  }
  HttpAnswer post_json(const std::string& target, const json& body) {
    return call(
        {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()});
  }
  json sessions() { return json::parse(call({.target = "/api/sessions"}).body()); }

  // A Vite project under the root: package.json declaring vite, index.html, the shim as its
  // executable, and the shim's knobs.
  void project(const std::string& dir, const std::vector<std::string>& knobs = {}) {
    write_file(root() / dir / "package.json", R"({"devDependencies":{"vite":"^5"}})");
    write_file(root() / dir / "index.html", "<!doctype html>");
    fs::create_directories(root() / dir / "node_modules/.bin");
    // A symlink, so the shim runs as the project's own local Vite executable.
    fs::create_symlink(stand_ins() / "vite_shim.py", root() / dir / "node_modules/.bin/vite");
    std::string env;
    for (const auto& knob : knobs) env += knob + "\n";
    // Each knob goes on a line of its own.
    write_file(root() / dir / "standin.env", env);
  }

  // The body is parsed even when the status check fails, so a failing open shows up twice.
  json open_preview(const std::string& path) {
    HttpAnswer answer = post_json("/api/web-previews", {{"path", path}});
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return json::parse(answer.body());
  }
  // Waits up to 30 s for the record the shim writes once it has started on `port`. If it never
  // appears, the read after the wait fails.
  json shim_of(std::uint16_t port) {
    const fs::path file = out() / ("vite-" + std::to_string(port) + ".json");
    eventually([&] { return fs::exists(file); }, 30s);
    return json::parse(read_file(file));
  }
  json start_of(std::uint16_t port) {
    const fs::path file = out() / ("start-" + std::to_string(port) + ".json");
    eventually([&] { return fs::exists(file); }, 30s);
    return json::parse(read_file(file));
  }
  // One JSON line per request that the server on `port` received.
  std::vector<json> requests_of(std::uint16_t port) {
    return test::read_json_lines(out() / ("requests-" + std::to_string(port) + ".jsonl"));
  }

  // The app's daemon, for registering runs by hand.
  daemon_api::client::DaemonClient daemon() const {
    const fs::path world = app_->dir().path();
    return daemon_api::client::DaemonClient::connect(
        daemon_api::paths::DaemonPaths::from_roots(world / "runtime", world / "state"));
  }
  // The first request logged by the server on `port` for `target`.
  json request_of(std::uint16_t port, const std::string& target) {
    for (const json& request : requests_of(port)) {
      if (request["target"] == target) return request;
    }
    ADD_FAILURE() << "no request for " << target;
    return json::object();
  }

  TempDir dir_;
  std::unique_ptr<AppProcess> app_;
};

// Detection climbs from the file toward the root, looking for a package.json that declares vite or
// a folder that has a vite config. The entry path is relative to that project, and the executable
// may sit in the project or in an ancestor inside the root.
TEST_F(Previews, DetectionFindsViteEntriesUpToTheRoot) {
  write_file(root() / "web/package.json", R"({"devDependencies":{"vite":"^5"}})");
  write_file(root() / "web/index.html", "");
  write_file(root() / "web/docs/My Page.html", "");
  write_file(root() / "web/docs/UPPER.HTML", "");
  write_file(root() / "web/public/x.html", "");
  write_file(root() / "web/notes.txt", "");
  // This project declares no vite but has vite.config.mjs, and it is still detected. The "public"
  // above it does not make it static.
  write_file(root() / "public/web2/package.json", R"({"dependencies":{"other":"1"}})");
  write_file(root() / "public/web2/vite.config.mjs", "");
  write_file(root() / "public/web2/a.htm", "");
  write_file(root() / "plain/package.json", R"({"dependencies":{}})");
  write_file(root() / "plain/page.html", "");
  write_file(root() / "nested/package.json", R"({"dependencies":{"vite":"5"}})");
  // The inner package.json does not declare vite, so the search goes on up to nested, which does.
  write_file(root() / "nested/app/package.json", R"({"name":"inner"})");
  write_file(root() / "nested/app/page.html", "");
  // 2'097'152 bytes is 2 MiB, and one byte more is refused. The "exact" manifest is padded with
  // spaces to exactly 2 MiB and is accepted, so the limit is inclusive.
  write_file(root() / "big/package.json", std::string(2'097'152 + 1, ' '));
  write_file(root() / "big/page.html", "");
  const std::string declared = R"({"devDependencies":{"vite":"5"}})";
  write_file(root() / "exact/package.json", declared + std::string(2'097'152 - declared.size(), ' '));
  write_file(root() / "exact/page.html", "");
  write_file(root() / "bad/package.json", R"({"dependencies":[]})");
  write_file(root() / "bad/page.html", "");
  // The only vite executable is at the root, an ancestor of every project, which is why these
  // entries report available true.
  fs::create_directories(root() / "node_modules/.bin");
  write_file(root() / "node_modules/.bin/vite", "");
  // Lies outside the root, reached below as ../outside.
  write_file(dir_ / "outside/package.json", R"({"devDependencies":{"vite":"^5"}})");
  write_file(root() / "top.html", "");
  const struct {
    std::string path;
    int status;
    std::string body;  // exact, or a prefix ending in "*"
  } cases[] = {
      {"web/index.html", 200, R"({"kind":"vite","project_root":"web","entry_path":"/","available":true})"},
      {"web/docs/My Page.html", 200,
       R"({"kind":"vite","project_root":"web","entry_path":"/docs/My%20Page.html","available":true})"},
      {"web/docs/UPPER.HTML", 200,
       R"({"kind":"vite","project_root":"web","entry_path":"/docs/UPPER.HTML","available":true})"},
      {"web/public/x.html", 200, R"({"kind":"static"})"},
      {"web/notes.txt", 200, R"({"kind":"static"})"},
      {"public/web2/a.htm", 200,
       R"({"kind":"vite","project_root":"public/web2","entry_path":"/a.htm","available":true})"},
      {"plain/page.html", 200, R"({"kind":"static"})"},
      {"nested/app/page.html", 200,
       R"({"kind":"vite","project_root":"nested","entry_path":"/app/page.html","available":true})"},
      {"exact/page.html", 200, R"({"kind":"vite","project_root":"exact","entry_path":"/page.html","available":true})"},
      {"top.html", 200, R"({"kind":"static"})"},
      {"big/page.html", 400,
       R"({"error":"package manifest ')" + (fs::canonical(root()) / "big/package.json").string() +
           R"(' exceeds 2 MiB"})"},
      {"bad/page.html", 400, "{\"error\":\"failed to parse '*"},
      {"missing.html", 400, "{\"error\":\"file path: *"},
      {"../outside/package.json", 400, "{\"error\":\"*"},
  };
  for (const auto& c : cases) {
    std::string query = c.path;
    // Only the first space is encoded, and only "My Page.html" has a space.
    if (auto blank = query.find(' '); blank != std::string::npos) query.replace(blank, 1, "%20");
    HttpAnswer answer = call({.target = "/api/web-previews/detect?path=" + query});
    EXPECT_EQ(answer.result_int(), c.status) << c.path << " " << answer.body();
    // A body ending in '*' is checked as a prefix. Any other body must match exactly.
    if (c.body.ends_with('*')) {
      EXPECT_TRUE(answer.body().starts_with(c.body.substr(0, c.body.size() - 1))) << c.path << " " << answer.body();
    } else {
      EXPECT_EQ(answer.body(), c.body) << c.path;
    }
  }
  // Only the project's own executable (or an ancestor's inside the root) counts.
  fs::remove(root() / "node_modules/.bin/vite");
  EXPECT_EQ(call({.target = "/api/web-previews/detect?path=web/index.html"}).body(),
            R"({"kind":"vite","project_root":"web","entry_path":"/","available":false,"detail":"Vite is declared, )"
            R"(but the project-local executable is missing. Install dependencies first."})");
  // Opening a declared project without an executable is a 409 with the project's canonical path in
  // the message.
  HttpAnswer missing = post_json("/api/web-previews", {{"path", "web/index.html"}});
  EXPECT_EQ(missing.result_int(), 409);
  EXPECT_EQ(missing.body(), R"({"error":"Vite is declared for ')" + (fs::canonical(root()) / "web").string() +
                                R"(' but its local executable is missing; install the project's dependencies first"})");
  // Opening a static page is a 415, and none of these attempts created a session.
  HttpAnswer plain = post_json("/api/web-previews", {{"path", "plain/page.html"}});
  EXPECT_EQ(plain.result_int(), 415);
  EXPECT_EQ(plain.body(), R"({"error":"HTML file is not a runnable Vite entry"})");
  EXPECT_EQ(sessions(), json::array());
}

TEST_F(Previews, APreviewRunsTheProjectsViteAndIsReachedAtItsId) {
  // The knob makes the shim leave a grandchild process, whose pid it records in its start file.
  project("site", {"STANDIN_GRANDCHILD=1"});
  write_file(root() / "site/docs/My Page.html", "");
  // Connected before the open, so the sessions.changed event cannot be missed. The first message
  // is always "ready".
  auto stream = WsClient::connect("127.0.0.1", app_->port(), "/api/events/stream");
  ASSERT_EQ(stream->read_json()["type"], "ready");
  const json info = open_preview("site/docs/My Page.html");
  const std::string id = info["id"];
  const std::uint16_t port = info["port"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // entry_file is relative to the root. entry_path has no leading slash and encodes the space.
  // ready is already true when the open answers.
  EXPECT_EQ(info, json::parse(R"({"id":")" + id +
                              R"(","kind":"web","project_root":"site","entry_file":"site/docs/My Page.html",)"
                              R"("tool":"vite","port":)" +
                              std::to_string(port) + R"(,"entry_path":"docs/My%20Page.html","ready":true})"));
  // Other events are skipped until the sessions change arrives. Each read waits up to 30 s.
  for (;;) {
    const json message = stream->read_json(30s);
    if (message["type"] == "change" && message["event"] == "sessions.changed") break;
  }
  EXPECT_EQ(sessions(), json::array({info}));

  const json shim = shim_of(port);
  // The shim was started on the preview's own port with --strictPort, with which Vite fails
  // instead of moving to another port.
  EXPECT_EQ(shim["argv"],
            json({"--host", "127.0.0.1", "--port", std::to_string(port), "--strictPort", "--clearScreen", "false"}));
  EXPECT_EQ(shim["cwd"], fs::canonical(root() / "site").string());
  // The environment gives the child the app's URL and port, turns off colour, and runs it without
  // a terminal on stdin.
  EXPECT_EQ(shim["env"]["ZORVANE_APP_SERVER"], "http://127.0.0.1:" + std::to_string(app_->port()));
  EXPECT_EQ(shim["env"]["VITE_ZORVANE_PORT"], std::to_string(app_->port()));
  EXPECT_EQ(shim["env"]["NO_COLOR"], "1");
  EXPECT_EQ(shim["stdin_is_terminal"], false);
  EXPECT_TRUE(fs::exists(home() / "previews" / (id + ".log")));

  // The path and query as the browser sent them; "/" goes to the entry page, query kept.
  HttpAnswer page = at(id, {.target = "/src/main.js?v=1"});
  ASSERT_EQ(page.result_int(), 200) << page.body();
  EXPECT_EQ(json::parse(page.body())["target"], "/src/main.js?v=1");
  // Only a bare "/" is redirected, with a 307, to the encoded entry page. A query is carried over,
  // even an empty "?", and "//" counts as "/".
  const struct {
    std::string target;
    std::string location;
  } redirects[] = {{"/", "/docs/My%20Page.html"},
                   {"/?a=1", "/docs/My%20Page.html?a=1"},
                   {"/?", "/docs/My%20Page.html?"},
                   {"//", "/docs/My%20Page.html"}};
  for (const auto& r : redirects) {
    HttpAnswer moved = at(id, {.target = r.target});
    EXPECT_EQ(moved.result_int(), 307) << r.target;
    EXPECT_EQ(moved[boost::beast::http::field::location], r.location) << r.target;
  }

  // The shim's leader pid and its grandchild's pid, read before the close removes anything.
  const pid_t leader = start_of(port)["pid"];
  const pid_t grandchild = start_of(port)["grandchild"];
  // Closing the session ends the leader and the grandchild alike, drops the session from the list,
  // and makes its label unknown.
  HttpAnswer closed = call({.method = "DELETE", .target = "/api/sessions/" + id});
  EXPECT_EQ(closed.result_int(), 200);
  EXPECT_TRUE(process_gone(leader));
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_EQ(sessions(), json::array());
  HttpAnswer gone = at(id, {.target = "/src/main.js"});
  EXPECT_EQ(gone.result_int(), 404);
  EXPECT_EQ(gone.body(), R"({"error":"no preview or run named )" + id + R"("})");
}

TEST_F(Previews, AProjectRunsOneDevServerForEveryPageUntilItEnds) {
  project("site");
  write_file(root() / "site/docs/other.html", "");
  const json first = open_preview("site/index.html");
  const std::uint16_t port = first["port"];
  // Opened again, from the same page or another page of the project: the running server.
  EXPECT_EQ(open_preview("site/index.html"), first);
  json other = first;
  other["entry_path"] = "docs/other.html";
  EXPECT_EQ(open_preview("site/docs/other.html"), other);
  // Only one session is listed, with the entry path of the page that first opened it.
  EXPECT_EQ(sessions(), json::array({first}));

  // Its server ended by itself: the next open starts another and the ended one is no longer listed.
  const pid_t leader = start_of(port)["pid"];
  // The server is killed behind the app's back. The next open notices this and starts a new server
  // under a new id, and the dead one is no longer listed.
  ASSERT_EQ(::kill(leader, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(leader); }, 30s));
  const json again = open_preview("site/index.html");
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_EQ(sessions(), json::array({again}));
}

TEST_F(Previews, HeadersPassAsSentLessHopByHopOnesAndAnswersComeBackAsTheyAre) {
  project("site");
  const json info = open_preview("site/index.html");
  // TE and Keep-Alive are dropped on the way. Trailer, Sec-WebSocket-Protocol and the repeated
  // X-Two are kept, in the order they were sent.
  HttpAnswer answer = at(info["id"], {.target = "/headers",
                                      .headers = {{"Trailer", "x"},
                                                  {"TE", "trailers"},
                                                  {"Keep-Alive", "5"},
                                                  {"Sec-WebSocket-Protocol", "p"},
                                                  {"X-Two", "1"},
                                                  {"X-Two", "2"}}});
  ASSERT_EQ(answer.result_int(), 200);
  std::vector<std::pair<std::string, std::string>> seen;
  const json echoed = json::parse(answer.body());
  for (const auto& pair : echoed["headers"]) {
    seen.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  const std::vector<std::pair<std::string, std::string>> forwarded = {
      {"Trailer", "x"}, {"Sec-WebSocket-Protocol", "p"}, {"X-Two", "1"}, {"X-Two", "2"}};
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& pair : seen) {
    // Host is left out of the comparison because the app sets its own.
    if (pair.first != "Host") kept.push_back(pair);
  }
  EXPECT_EQ(kept, forwarded) << answer.body();
  // The target's redirect is passed back unchanged rather than followed.
  HttpAnswer moved = at(info["id"], {.target = "/replay/redirect"});
  EXPECT_EQ(moved.result_int(), 302);
  EXPECT_EQ(moved[boost::beast::http::field::location], "/replay/elsewhere");
}

// The app's peak resident memory (VmHWM), in KiB.
std::size_t peak_memory_kib(pid_t pid) {
  // The VmHWM line reads like "VmHWM:   1234 kB". stoul skips the spaces and stops at " kB". The
  // function returns 0 when there is no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(Previews, BodiesStreamBothWaysPastTheAppsMemory) {
  project("site");
  const json info = open_preview("site/index.html");
  // 96 MiB each way. The bound below is 96 MiB / 1024 / 2 = 49152 KiB, half of one body.
  constexpr std::size_t kSize = std::size_t{96} << 20;
  HttpAnswer sent = at(info["id"], {.method = "POST", .target = "/upload", .body = std::string(kSize, 'u')});
  ASSERT_EQ(sent.result_int(), 200) << sent.body();
  EXPECT_EQ(json::parse(sent.body())["body_bytes"], kSize);
  HttpAnswer got = at(info["id"], {.target = "/replay/big?bytes=" + std::to_string(kSize)});
  EXPECT_EQ(got.result_int(), 200);
  EXPECT_EQ(got.body().size(), kSize);
  // Neither body was held whole.
  EXPECT_LT(peak_memory_kib(app_->pid()), kSize / 1024 / 2);
}

TEST_F(Previews, AViteThatExitsAtOnceIsABadGatewayWithItsLog) {
  // The shim prints the line and exits with status 3 before it is ready.
  project("dies", {"STANDIN_SAY=port 1234 is in use", "STANDIN_EXIT=3"});
  HttpAnswer answer = post_json("/api/web-previews", {{"path", "dies/index.html"}});
  EXPECT_EQ(answer.result_int(), 502);
  // The exit status comes first, then a blank line, then what the child had written to its log.
  EXPECT_EQ(json::parse(answer.body())["error"],
            "Vite exited before the preview became ready (exit status: 3)\n\nport 1234 is in use");
  EXPECT_EQ(sessions(), json::array());
}

TEST_F(Previews, StoppingReachesADeafServerAndWhatItLeftInItsGroup) {
  // The server ignores SIGTERM and leaves a grandchild behind, so stopping has to fall back to
  // ending the whole group.
  project("deaf", {"STANDIN_IGNORE_TERM=1", "STANDIN_GRANDCHILD=1"});
  const json info = open_preview("deaf/index.html");
  const json start = start_of(info["port"]);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call({.method = "DELETE", .target = "/api/sessions/" + info["id"].get<std::string>()}).result_int(), 200);
  // The close must not hang on the deaf server.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(process_gone(start["pid"]));
  EXPECT_TRUE(process_gone(start["grandchild"]));
}

TEST_F(Previews, AFloodingServersLogStaysUnderItsCap) {
  // The flood is meant to outgrow the cap checked below.
  project("flood", {"STANDIN_FLOOD=20"});
  const json info = open_preview("flood/index.html");
  const fs::path log = home() / "previews" / (info["id"].get<std::string>() + ".log");
  // The final line shows the flood is over, and finding it also shows that the log kept its newest
  // bytes. Both the wait and the check allow 60 s.
  eventually([&] { return read_file(log).find("flood ended") != std::string::npos; }, 60s);
  // 8 << 20 is 8 MiB.
  EXPECT_LE(fs::file_size(log), std::uintmax_t{8} << 20);
}

TEST_F(Previews, EndingTheAppStopsEveryPreview) {
  project("a", {"STANDIN_GRANDCHILD=1"});
  for (int signal : {SIGTERM, SIGINT}) {
    // The second pass starts a new app on the same root and output folder.
    if (signal == SIGINT) SetUp();  // a second app in the same world
    const std::uint16_t port = open_preview("a/index.html")["port"];
    const json start = start_of(port);
    // Removing the record keeps the second pass from reading the first pass's file if the same
    // port comes back.
    fs::remove(out() / ("start-" + std::to_string(port) + ".json"));
    // Both signals must end the app with status 0, and both must take its previews' leaders and
    // grandchildren with it.
    EXPECT_EQ(app_->end_with(signal), 0) << signal;
    EXPECT_TRUE(process_gone(start["pid"])) << signal;
    EXPECT_TRUE(process_gone(start["grandchild"])) << signal;
  }
}

TEST_F(Previews, AKilledAppLeavesNoPreviewRunning) {
  project("a");
  const json start = start_of(open_preview("a/index.html")["port"]);
  // A killed app has no exit status. Its preview's server must still end on its own.
  EXPECT_FALSE(app_->end_with(SIGKILL).has_value());
  eventually([&] { return process_gone(start["pid"]); }, 30s);
}

TEST_F(Previews, LabelledHostsReachTheirTargetOrNothing) {
  project("site");
  const json info = open_preview("site/index.html");
  const std::string id = info["id"];
  // The id is lower-case hex. Its upper-case form is expected to match nothing.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string port = std::to_string(app_->port());
  const struct {
    std::string host;
    int status;
    std::string body_start;
  } cases[] = {
      {id + ".localhost:" + port, 200, R"({"method": "GET", "target": "/api/sessions")"},
      {id + ".sub.localhost:" + port, 200, R"({"method": "GET", "target": "/api/sessions")"},
      {upper + ".localhost:" + port, 404, R"({"error":"no preview or run named )" + upper},
      {"nothing.localhost:" + port, 404, R"({"error":"no preview or run named nothing"})"},
      {"127.0.0.1:" + port, 200, "[{"},
      {"localhost:" + port, 200, "[{"},
      {"[::1]:" + port, 200, "[{"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = call({.target = "/api/sessions", .headers = {{"Host", c.host}}});
    EXPECT_EQ(answer.result_int(), c.status) << c.host << " " << answer.body();
    EXPECT_TRUE(answer.body().starts_with(c.body_start)) << c.host << " " << answer.body();
  }
}

// Calls on a preview's host are accepted only from that preview's own origin. The app's page,
// another preview and a foreign site are all refused, and neither their POSTs nor their upgrades
// reach the server. The targets look like app API paths, which shows they go to the preview.
TEST_F(Previews, OnlyAPreviewsOwnPagesActOnIt) {
  project("one");
  project("two");
  const json one = open_preview("one/index.html");
  const json two = open_preview("two/index.html");
  const std::string id = one["id"];
  const std::uint16_t port = one["port"];
  const std::string app = "http://localhost:" + std::to_string(app_->port());
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {app, 403},
      {"http://" + host(two["id"]), 403},
      {"http://evil.example", 403},
      // Last: a bridged upgrade reaches the preview after its 101, and would count above.
      {"http://" + host(id), 200},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/api/files", "/api/ui/stream?client_id=x"}) {  // NOLINT: copies are fine
      // The server's request count from before the call. A refused call must leave it unchanged.
      const std::size_t before = requests_of(port).size();
      HttpAnswer post = at(id, {.method = "POST", .target = target, .headers = {{"Origin", c.origin}}, .body = "x"});
      EXPECT_EQ(post.result_int(), c.status) << c.origin << " " << target;
      Headers upgrade = kUpgrade;
      upgrade.emplace_back("Origin", c.origin);
      HttpAnswer socket = at(id, {.target = target, .headers = upgrade});
      // An accepted upgrade is answered with 101, a refused one with 403.
      EXPECT_EQ(socket.result_int(), c.status == 200 ? 101 : 403) << c.origin << " " << target;
      if (c.status == 403) {
        EXPECT_EQ(post.body(), R"({"error":"request origin is not allowed"})");
        EXPECT_EQ(requests_of(port).size(), before) << c.origin << " " << target;
      }
    }
  }
}

TEST_F(Previews, TheBridgeRelaysMessagesAndChoosesTheFirstSubprotocol) {
  project("site");
  const json info = open_preview("site/index.html");
  const std::string id = info["id"];
  const std::uint16_t port = info["port"];
  const std::string origin = "http://" + host(id);

  Headers offered = kUpgrade;
  offered.emplace_back("Origin", origin);
  offered.emplace_back("Sec-WebSocket-Protocol", "chat, superchat");
  // Two subprotocols are offered, and the app answers with the first. With no offer, no protocol
  // header comes back.
  HttpAnswer chosen = at(id, {.target = "/live?room=1", .headers = offered});
  EXPECT_EQ(chosen.result_int(), 101);
  EXPECT_EQ(chosen[boost::beast::http::field::sec_websocket_protocol], "chat");
  HttpAnswer none = at(id, {.target = "/live", .headers = kUpgrade});
  EXPECT_EQ(none.result_int(), 101);
  EXPECT_EQ(none.count(boost::beast::http::field::sec_websocket_protocol), 0u);
  // Upgrade without "upgrade" in Connection is refused with 400 and this text.
  Headers no_upgrade_token = {{"Connection", "keep-alive"}, {"Upgrade", "websocket"}};
  HttpAnswer refused = at(id, {.target = "/live", .headers = no_upgrade_token});
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(refused.body(), "Connection header did not include 'upgrade'");

  auto socket =
      WsClient::connect("127.0.0.1", app_->port(), "/live?room=1",
                        {{"Host", host(id)}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "chat, superchat"}});
  // The text goes through the bridge and comes back as the same message.
  socket->send_text("hello");
  auto echoed = socket->read();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(echoed)) << "the socket ended: " << socket->end_reason();
  EXPECT_EQ(std::get<WsMessage>(echoed).data, "hello");
  // A ping goes through to the target, whose pong comes back with the same payload.
  socket->ping("are you there");
  EXPECT_TRUE(socket->wait_for_pong("are you there"));
  // The target's close code stays on its side.
  socket->send_text("close-4000");
  socket->expect_close();
  // The socket is closed, but not with the code the target used.
  EXPECT_NE(socket->close_code(), std::optional<std::uint16_t>(4000));
  // The target received the whole offer unchanged and never got an Origin header.
  bool offered_both = false;
  for (const json& request : requests_of(port)) {
    if (request["target"] != "/live?room=1") continue;
    for (const auto& pair : request["headers"]) {
      offered_both = offered_both || (pair[0] == "Sec-WebSocket-Protocol" && pair[1] == "chat, superchat");
      EXPECT_NE(pair[0], "Origin");
    }
  }
  EXPECT_TRUE(offered_both);

  // A target that is down: the socket opens, then closes without a close frame.
  EXPECT_EQ(call({.method = "DELETE", .target = "/api/sessions/" + id}).result_int(), 200);
  project("down");
  const json down = open_preview("down/index.html");
  const pid_t leader = start_of(down["port"])["pid"];
  ::kill(leader, SIGKILL);
  // Plain requests turn into 502 once the app sees the target is down.
  eventually([&] { return at(down["id"], {.target = "/x"}).result_int() == 502; }, 30s);
  EXPECT_TRUE(at(down["id"], {.target = "/x"}).body().starts_with(R"({"error":"world request failed: )"));
  // The socket still opens, and then it closes. The app logs the failed connect to stderr.
  auto dead = WsClient::connect("127.0.0.1", app_->port(), "/live",
                                {{"Host", host(down["id"])}, {"Origin", "http://" + host(down["id"])}});
  dead->expect_close();
  EXPECT_TRUE(app_->wait_for_err("Warning: websocket proxy connect failed: ", 30s));
}

TEST_F(Previews, AWorldSessionIsReachedAtItsIdAndItsRunAtTheRunId) {
  write_file(root() / "w/world.toml",
             "name = \"w\"\n[run]\ncommand = [\"python3\", \"" + (stand_ins() / "replay_child.py").string() + "\"]\n");
  HttpAnswer opened = post_json("/api/worlds/open", {{"dir", "w"}});
  ASSERT_EQ(opened.result_int(), 200) << opened.body();
  const json info = json::parse(opened.body());
  // The browser names a run by its id in lower case.
  std::string run_label = info["run_id"];
  for (char& c : run_label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both the world session's id and the run's id in lower case reach the same child.
  for (const std::string& label : {info["id"].get<std::string>(), run_label}) {
    HttpAnswer manual = at(label, {.target = "/api.md"});
    EXPECT_EQ(manual.result_int(), 200) << label;
    EXPECT_EQ(manual.body(), "# Stand-in\n") << label;
  }
}

TEST_F(Previews, LaterRequestsGoOverAKeptConnectionAndOneTheServerDroppedIsNotUsed) {
  project("site");
  const json info = open_preview("site/index.html");
  const std::string id = info["id"];
  const std::uint16_t port = info["port"];
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } calls[] = {{"GET", "/replay/one", ""},
               {"POST", "/replay/two", "a body"},
               {"GET", "/replay/three", ""},
               {"HEAD", "/replay/four", ""},
               {"GET", "/replay/five", ""}};
  // Each call opens a new browser connection. peer_port in the server's log shows which of the
  // app's connections to the server carried it.
  for (const auto& c : calls) {
    HttpAnswer answer = at(id, {.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(answer.result_int(), 200) << c.target;
  }
  // Each browser request came on a connection of its own. The server saw the first GET's
  // connection carry later ones; the body went on a new one (a request with a body is never sent
  // over a kept connection, as it could not be sent again), which was kept afterwards too.
  const json one = request_of(port, "/replay/one")["peer_port"];
  const json two = request_of(port, "/replay/two")["peer_port"];
  EXPECT_NE(one, two);
  for (const std::string target : {"/replay/three", "/replay/four", "/replay/five"}) {  // NOLINT: copies are fine
    const json peer = request_of(port, target)["peer_port"];
    EXPECT_TRUE(peer == one || peer == two) << target;
  }
  // "a body" is 6 bytes, and it reached the server whole.
  EXPECT_EQ(request_of(port, "/replay/two")["body_bytes"], 6);

  // The server closes the connection after this answer without saying so: the next request is
  // answered all the same, on a new connection.
  EXPECT_EQ(at(id, {.target = "/drop-after"}).result_int(), 200);
  HttpAnswer after = at(id, {.target = "/replay/after"});
  EXPECT_EQ(after.result_int(), 200) << after.body();
  EXPECT_EQ(json::parse(after.body())["target"], "/replay/after");
  // The request after the drop was sent on a new connection, not on the one the server closed.
  EXPECT_NE(request_of(port, "/replay/after")["peer_port"], request_of(port, "/drop-after")["peer_port"]);
}

TEST_F(Previews, ARegisteredRunIsRoutedWhileItIsRegisteredAndOnlyWithAPort) {
  // The preview's server plays the run's world server, and stays up throughout.
  project("site");
  const json info = open_preview("site/index.html");
  const std::uint16_t port = info["port"];
  const fs::path routed = root() / "runs/routed/run.json";
  const fs::path portless = root() / "runs/portless/run.json";
  // The run file names the preview's port as its world port. The portless run has a world with no
  // port.
  write_file(routed, R"({"schema":"zorvane.run","schema_version":2,"id":"Routed-Run","world":{"port":)" +
                         std::to_string(port) + "}}");
  write_file(portless, R"({"schema":"zorvane.run","schema_version":2,"id":"Portless","world":{}})");
  auto daemon = this->daemon();
  for (const auto& [id, file] : {std::pair{"Routed-Run", routed}, std::pair{"Portless", portless}}) {
    // Both runs are registered with this test's own process as their target, a process that stays
    // alive.
    daemon.request(
        protocol::RegisterRunRequest{.id = id,
                                     .run_file = file,
                                     .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
                                     .parent_run_file = std::nullopt});
  }
  // Asked more than once: later answers may come from what the app remembered.
  for (int i = 0; i < 3; ++i) {
    // The label is the run id "Routed-Run" in lower case.
    HttpAnswer answer = at("routed-run", {.target = "/replay/run?i=" + std::to_string(i)});
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(json::parse(answer.body())["target"], "/replay/run?i=" + std::to_string(i));
    HttpAnswer none = at("portless", {.target = "/replay/run"});
    EXPECT_EQ(none.result_int(), 404);
    EXPECT_EQ(none.body(), R"({"error":"no preview or run named portless"})");
  }

  // Unregistered, the run is no target, though its server still answers.
  daemon.request(protocol::UnregisterRunRequest{.run_id = "Routed-Run", .run_file = routed});
  // Routing may lag behind the unregistration, so this is polled. After it, the label is unknown
  // even though the server behind it still answers at the preview's id.
  eventually([&] { return at("routed-run", {.target = "/replay/run"}).result_int() == 404; }, 30s);
  EXPECT_EQ(at("routed-run", {.target = "/replay/run"}).body(), R"({"error":"no preview or run named routed-run"})");
  EXPECT_EQ(at(info["id"], {.target = "/replay/run"}).result_int(), 200);
  // Registered again, it is routed again.
  daemon.request(
      protocol::RegisterRunRequest{.id = "Routed-Run",
                                   .run_file = routed,
                                   .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
                                   .parent_run_file = std::nullopt});
  // Registering again restores the route, again after a lag.
  eventually([&] { return at("routed-run", {.target = "/replay/run"}).result_int() == 200; }, 30s);
}

// The run file is what names the port: the request after a change of it goes where it says now,
// or nowhere, whatever the app remembered of the run.
TEST_F(Previews, ARunIsRoutedOnlyToThePortItsRunFileNamesNow) {
  project("one");
  project("two");
  const std::uint16_t first = open_preview("one/index.html")["port"];
  const std::uint16_t second = open_preview("two/index.html")["port"];
  const fs::path run_file = root() / "runs/moving/run.json";
  // Rewrites the run file with the given world fragment. An empty fragment leaves world out
  // altogether.
  const auto world_at = [&](const std::string& world) {
    write_file(run_file, R"({"schema":"zorvane.run","schema_version":2,"id":"moving")" + world + "}");
  };
  world_at(R"(,"world":{"port":)" + std::to_string(first) + "}");
  daemon().request(
      protocol::RegisterRunRequest{.id = "moving",
                                   .run_file = run_file,
                                   .target = protocol::ProcessTarget{.pid = static_cast<std::uint32_t>(::getpid())},
                                   .parent_run_file = std::nullopt});
  const auto reached = [&](std::uint16_t port, const std::string& target) {
    for (const json& request : requests_of(port)) {
      if (request["target"] == target) return true;
    }
    return false;
  };
  // Twice at each step: the second request may use what the app remembered of the first.
  int step = 0;
  // Each step sends two requests with new /step/N targets. With a port, both must reach that
  // server. Without one, both must be a 404 with the run's name.
  const auto routed_to = [&](std::optional<std::uint16_t> port) {
    for (int i = 0; i < 2; ++i) {
      const std::string target = "/step/" + std::to_string(++step);
      HttpAnswer answer = at("moving", {.target = target});
      if (!port) {
        EXPECT_EQ(answer.result_int(), 404) << target;
        EXPECT_EQ(answer.body(), R"({"error":"no preview or run named moving"})") << target;
        continue;
      }
      EXPECT_EQ(answer.result_int(), 200) << target << ": " << answer.body();
      EXPECT_TRUE(reached(*port, target)) << target;
    }
  };
  // Steps in order: the first port, the second, a world without a port, no world, the first port
  // again, and then the run file removed.
  routed_to(first);
  world_at(R"(,"world":{"port":)" + std::to_string(second) + "}");
  routed_to(second);
  world_at(R"(,"world":{})");
  routed_to(std::nullopt);
  world_at("");
  routed_to(std::nullopt);
  world_at(R"(,"world":{"port":)" + std::to_string(first) + "}");
  routed_to(first);
  fs::remove(run_file);
  routed_to(std::nullopt);
}

TEST_F(Previews, AWorldRunFromTheCommandLineIsReachedAtItsIdUntilItEnds) {
  // The demo world fixture is copied under the root and run with the real binary on a free port.
  fs::copy(source_dir() / "tests/world/fixtures/demo", root() / "demo", fs::copy_options::recursive);
  const std::uint16_t port = free_loopback_port();
  const fs::path world = app_->dir().path();
  util::Command command(zorvane_bin());
  command.arg((root() / "demo").string()).arg("--port").arg(std::to_string(port));
  // The run's daemon folders and home are the app's, so the run registers with the app's daemon.
  command.env("ZORVANE_DAEMON_RUNTIME_DIR", (world / "runtime").string())
      .env("ZORVANE_DAEMON_STATE_DIR", (world / "state").string())
      .env("HOME", (world / "home").string())
      .env("ZORVANE_HOME", (world / "home").string());
  command.set_stdin(util::Stdio::null())
      .set_stdout(util::Stdio::null())
      .set_stderr(util::Stdio::null())
      .kill_on_drop(util::KillOnDrop::Process);
  util::Child run = command.spawn();
  // Waits until the world answers on its port, then polls the daemon for the run whose file path
  // contains "demo".
  world::wait_for_health(port, "/", 30s);
  std::string label;
  eventually(
      [&] {
        for (const protocol::RunDescriptor& listed : daemon().request(protocol::method::ListRuns{}).runs) {
          if (listed.run_file.find("demo") != std::string::npos) label = listed.id;
        }
        return !label.empty();
      },
      30s);
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HttpAnswer manual = at(label, {.target = "/api.md"});
  EXPECT_EQ(manual.result_int(), 200) << label << " " << manual.body();
  // The answer through the label equals the one fetched from the world's port directly.
  EXPECT_EQ(manual.body(), world::request("GET", port, "/api.md", {}, "").body) << label;

  // The world is asked to quit with code 0. Its process must end within 60 s, and after that its
  // label turns into a 404.
  world::request("POST", port, "/quit?code=0", {}, "");
  EXPECT_TRUE(run.wait_for(60s).has_value());
  eventually([&] { return at(label, {.target = "/api.md"}).result_int() == 404; }, 30s);
  EXPECT_EQ(at(label, {.target = "/api.md"}).body(), R"({"error":"no preview or run named )" + label + R"("})");
}

}  // namespace
}  // namespace zorvane::test
