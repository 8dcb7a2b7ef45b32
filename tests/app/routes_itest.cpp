// Every method and path of the route table, through the real `zorvane app`, on a loopback server
// and on one bound to 127.0.0.2 (not loopback by the app's rule, yet nothing leaves the machine):
// each answer, each access rule's refusal, the 501 placeholders, 405, HEAD and the UI fallback.

#include "app_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace field = boost::beast::http;

enum class Rule { Open, Join, UiSession, UiDriver, SignIn, Cloud, Status, Files };

// One route as sent. The path may carry a query, and that query goes out exactly as written.
struct Row {
  const char* method;
  const char* path;
  Rule rule;
  // The first test compares this pointer with kAgents, kPreviews and kWeb rather than comparing
  // the text, so rows must use the constants below and not equal string literals. The status row
  // uses "" because it never reaches the 501 check.
  const char* pending;  // what the 501 names
};

// Each subject is the plural noun that opens a row's 501 body: for a row with kUi the expected
// body is {"error":"UI agents are not available yet in this build"}.
constexpr const char* kUi = "UI agents";
constexpr const char* kEvents = "live app events";
constexpr const char* kDaemon = "daemon terminals and runs";
constexpr const char* kSignIn = "cloud sign-in";
constexpr const char* kCloud = "cloud controls";
constexpr const char* kAgents = "agent sessions";
constexpr const char* kPreviews = "world, replay and recording sessions";
constexpr const char* kFiles = "workspace files";
constexpr const char* kRuns = "run files, resources and reports";
constexpr const char* kWeb = "web previews";

// The 69 method and path pairs, with parameters filled in.
const std::vector<Row> kRows = {
    {"GET", "/api.md", Rule::Open, kUi},
    {"POST", "/join", Rule::Join, kUi},
    {"GET", "/observe", Rule::UiSession, kUi},
    {"POST", "/input", Rule::UiSession, kUi},
    {"GET", "/api/status", Rule::Status, ""},
    {"GET", "/api/events/stream", Rule::Open, kEvents},
    {"GET", "/api/ui/stream?client_id=tab-1", Rule::UiDriver, kUi},
    {"GET", "/api/runtimes", Rule::Open, kDaemon},
    {"GET", "/api/auth/session", Rule::SignIn, kSignIn},
    {"DELETE", "/api/auth/session", Rule::SignIn, kSignIn},
    {"POST", "/api/auth/login", Rule::SignIn, kSignIn},
    {"GET", "/api/connections", Rule::Cloud, kCloud},
    {"POST", "/api/connections/c%201/commands", Rule::Cloud, kCloud},
    {"POST", "/api/terminals", Rule::Open, kDaemon},
    {"DELETE", "/api/terminals/t1", Rule::Open, kDaemon},
    {"GET", "/api/terminals/t1/stream", Rule::Open, kDaemon},
    {"GET", "/api/agent-sessions", Rule::Open, kAgents},
    {"POST", "/api/agent-sessions", Rule::Open, kAgents},
    {"POST", "/api/agent-sessions/s1/attach", Rule::Open, kAgents},
    {"GET", "/api/agent-sessions/s1/stream", Rule::Open, kAgents},
    {"GET", "/api/agent-sessions/s1/artifacts/a1", Rule::Open, kAgents},
    {"DELETE", "/api/agent-sessions/s1", Rule::Open, kAgents},
    {"GET", "/api/runs", Rule::Open, kDaemon},
    {"POST", "/api/resources/resolve", Rule::Open, kRuns},
    {"GET", "/api/run-resources", Rule::Open, kRuns},
    {"GET", "/api/run", Rule::Open, kPreviews},
    {"POST", "/api/worlds/open", Rule::Open, kPreviews},
    {"GET", "/api/file", Rule::Open, kRuns},
    {"GET", "/api/artifact-image", Rule::Open, kRuns},
    {"GET", "/api/root-file", Rule::Open, kRuns},
    {"GET", "/api/fs/tree", Rule::Files, kFiles},
    {"GET", "/api/fs/stat", Rule::Files, kFiles},
    {"GET", "/api/fs/file", Rule::Files, kFiles},
    {"PUT", "/api/fs/file", Rule::Files, kFiles},
    {"PATCH", "/api/fs/entry", Rule::Files, kFiles},
    {"DELETE", "/api/fs/entry", Rule::Files, kFiles},
    {"PUT", "/api/fs/directory", Rule::Files, kFiles},
    {"GET", "/api/fs/raw", Rule::Files, kFiles},
    {"PUT", "/api/fs/raw", Rule::Files, kFiles},
    {"GET", "/api/fs/html", Rule::Files, kFiles},
    {"POST", "/api/fs/rescan", Rule::Files, kFiles},
    {"GET", "/api/web-previews/detect", Rule::Open, kWeb},
    {"POST", "/api/web-previews", Rule::Open, kWeb},
    {"POST", "/api/reports/import", Rule::Open, kRuns},
    {"GET", "/api/transcript", Rule::Open, kRuns},
    {"GET", "/api/transcript-image", Rule::Open, kRuns},
    {"GET", "/api/agent-session", Rule::Open, kRuns},
    {"GET", "/api/agent-session-image", Rule::Open, kRuns},
    {"POST", "/api/replays", Rule::Open, kPreviews},
    {"POST", "/api/recordings/open", Rule::Open, kPreviews},
    {"GET", "/api/sessions", Rule::Open, kPreviews},
    {"DELETE", "/api/sessions/s1", Rule::Open, kPreviews},
    {"GET", "/sessions/s1", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/ui", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/ui/sdk/three.js", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/info", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/external-view", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/external", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/external/a/b", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/agent", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/workspace", Rule::Open, kPreviews},
    {"GET", "/sessions/s1/replay/metadata", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/seek?tick=3", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/speed?value=2", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/skip-idle?enabled=true", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/play", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/pause", Rule::Open, kPreviews},
    {"POST", "/sessions/s1/replay/play-range?start_tick=1&end_tick=2", Rule::Open, kPreviews},
    {"POST", "/api/runs/r1/stop", Rule::Open, kDaemon},
};

// Expected error bodies are compared byte for byte, so this must produce the same compact form as
// the app. For example, error_body("unknown session") yields {"error":"unknown session"}, with no
// spaces.
std::string error_body(const std::string& message) { return nlohmann::json({{"error", message}}).dump(); }

// A minimal WebSocket upgrade (version 13, a fixed key) plus an Origin. Tests vary only the
// origin, so any refusal they see comes from the origin check rather than from a malformed
// handshake.
Headers upgrade_headers(const std::string& origin) {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Origin", origin}};
}

// A request that passes every check of the row before its access rule.
HttpCall well_formed(const Row& row, std::uint16_t port) {
  // Method and target come straight from the row, so a row's query string is part of the target.
  HttpCall call{.method = row.method, .target = row.path};
  if (row.rule == Rule::UiSession) call.headers.emplace_back("X-Session", "ui-1");
  // The driver socket needs a full upgrade from the server's own localhost origin. For the exposed
  // server, on_exposed later rewrites this Origin to 127.0.0.2.
  if (row.rule == Rule::UiDriver) call.headers = upgrade_headers("http://localhost:" + std::to_string(port));
  // These routes read their JSON body before applying their session or loopback rule (see the body
  // test below). Without a valid body they would stop at 415 and the rule would never be
  // exercised. GET /api/connections also gets the body, which it does not read.
  if (std::string(row.path) == "/input" || row.rule == Rule::Cloud) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = R"({"action":"refresh"})";
  }
  return call;
}

// Two app processes shared by every test in the suite: one on loopback, one on 127.0.0.2. They are
// created once and deleted at teardown. Each test asserts started() first, because setup checks
// nothing.
class AppRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A hosted service that refuses connections: nothing leaves the machine.
    loopback_ = new AppProcess({"--no-open"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
    // The same control URL is passed here so that the two servers differ only in their bind
    // address.
    exposed_ = new AppProcess({"--no-open", "--host", "127.0.0.2"}, {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  }
  static void TearDownTestSuite() {
    delete loopback_;
    delete exposed_;
  }
  static HttpAnswer on_loopback(const HttpCall& c) { return http_call("127.0.0.1", loopback_->port(), c); }
  static HttpAnswer on_exposed(HttpCall c) {
    c.headers.emplace_back("Host", "127.0.0.2:" + std::to_string(exposed_->port()));
    for (auto& [name, value] : c.headers) {
      if (name == "Origin") value = "http://127.0.0.2:" + std::to_string(exposed_->port());
    }
    return http_call("127.0.0.2", exposed_->port(), c);
  }

  static AppProcess* loopback_;
  static AppProcess* exposed_;
};
// Null until SetUpTestSuite runs.
AppProcess* AppRoutes::loopback_ = nullptr;
AppProcess* AppRoutes::exposed_ = nullptr;

// Each row is sent well formed to both servers. Branches are tried in order and the first match
// ends that row: file rows, status, agent sessions, run-file reads, resources and reports, live
// channels, sign-in and cloud, previews and web previews, and finally the 501 placeholder.
TEST_F(AppRoutes, EveryRowAnswersOrAppliesItsRuleThenNamesWhatIsMissing) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  ASSERT_TRUE(exposed_->started()) << exposed_->err();
  // Pins the table's length, so adding or dropping a row is noticed here as well as in the branch
  // that handles it.
  EXPECT_EQ(kRows.size(), 69u);
  // Only the opening words of the exposed server's stderr warning are matched, since the port that
  // follows varies.
  EXPECT_NE(exposed_->err().find("Warning: anyone who can reach 127.0.0.2:"), std::string::npos) << exposed_->err();
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // Built for every row. It is only compared on the 501 path, so the status row's empty subject
    // does no harm.
    const std::string pending = error_body(std::string(row.pending) + " are not available yet in this build");
    HttpAnswer local = on_loopback(well_formed(row, loopback_->port()));
    HttpAnswer remote = on_exposed(well_formed(row, exposed_->port()));
    // File routes are only required to be served, not 501, on both servers; this test checks no
    // status beyond that.
    if (row.rule == Rule::Files) {
      // Built: answered by their handlers (workspace_files_itest.cpp), open on both servers.
      EXPECT_NE(local.result_int(), 501);
      EXPECT_NE(remote.result_int(), 501);
      continue;
    }
    if (row.rule == Rule::Status) {
      EXPECT_EQ(local.result_int(), 200);
      EXPECT_EQ(remote.result_int(), 200);
      continue;
    }
    // Pointer comparison: it selects exactly the six rows whose pending is kAgents.
    if (row.pending == kAgents) {
      // Built: nothing registered, nothing to discover; the request reads as it did before.
      const std::map<std::string, std::pair<int, std::string>> built = {
          {"GET /api/agent-sessions", {200, "[]"}},
          {"POST /api/agent-sessions", {415, "Expected request with `Content-Type: application/json`"}},
          {"POST /api/agent-sessions/s1/attach", {404, error_body("agent session not found")}},
          {"GET /api/agent-sessions/s1/stream", {400, "Connection header did not include 'upgrade'"}},
          {"GET /api/agent-sessions/s1/artifacts/a1", {400, error_body("invalid live artifact id")}},
          {"DELETE /api/agent-sessions/s1", {404, error_body("agent session not found")}},
      };
      // at() throws if a kAgents row has no entry, which fails the test instead of silently
      // skipping the row.
      const auto& expected = built.at(std::string(row.method) + " " + row.path);
      EXPECT_EQ(local.result_int(), expected.first);
      EXPECT_EQ(local.body(), expected.second);
      EXPECT_EQ(remote.result_int(), expected.first);
      EXPECT_EQ(remote.body(), expected.second);
      continue;
    }
    // row.path is compared whole, so these rows must carry no query string. Their query-less GETs
    // fail query parsing with 400 on both servers.
    if (std::set<std::string>{"/api/file", "/api/artifact-image", "/api/root-file", "/api/transcript",
                              "/api/transcript-image", "/api/agent-session", "/api/agent-session-image"}
            .contains(row.path)) {
      // Built (run_files_itest.cpp): the query names no run, agent or path.
      for (const HttpAnswer* answer : {&local, &remote}) {
        EXPECT_EQ(answer->result_int(), 400);
        EXPECT_TRUE(answer->body().starts_with("Failed to deserialize query string")) << answer->body();
      }
      continue;
    }
    if (std::set<std::string>{"/api/resources/resolve", "/api/run-resources", "/api/reports/import"}.contains(
            row.path)) {
      // Built (resources_itest.cpp, reports_itest.cpp): the body is no JSON, the query names no path.
      for (const HttpAnswer* answer : {&local, &remote}) {
        // POST without a JSON content type gets 415. A GET with no query gets 400.
        EXPECT_EQ(answer->result_int(), row.method == std::string("POST") ? 415 : 400) << answer->body();
      }
      continue;
    }
    // Built: the live channels, with a real daemon that has nothing to list.
    const std::map<std::string, int> live = {
        {"GET /api.md", 200},
        {"POST /join", 200},
        {"GET /observe", 401},
        {"POST /input", 401},
        {"GET /api/events/stream", 400},
        {"GET /api/ui/stream?client_id=tab-1", 101},
        {"GET /api/runtimes", 200},
        {"POST /api/terminals", 415},
        {"DELETE /api/terminals/t1", 404},
        {"GET /api/terminals/t1/stream", 400},
        {"GET /api/runs", 200},
        {"POST /api/runs/r1/stop", 404},
    };
    if (auto built = live.find(std::string(row.method) + " " + row.path); built != live.end()) {
      EXPECT_EQ(local.result_int(), built->second);
      // Joining is the one live route refused off loopback.
      EXPECT_EQ(remote.result_int(), row.rule == Rule::Join ? 403 : built->second);
      continue;
    }
    // Only the loopback answer is checked in this branch. The exposed answer falls through to the
    // switch below, which expects a 403.
    if (row.rule == Rule::SignIn || row.rule == Rule::Cloud) {
      // Built: signed out, with the hosted service unreachable.
      const std::map<std::string, std::pair<int, std::string>> built = {
          {"GET /api/auth/session", {200, R"({"status":"signed_out"})"}},
          {"DELETE /api/auth/session", {204, ""}},
          {"GET /api/connections", {200, R"({"configured":false,"connections":[]})"}},
          {"POST /api/connections/c%201/commands",
           {428, R"({"error":"run `zorvane login` before controlling remote agents"})"}},
      };
      const std::string key = std::string(row.method) + " " + row.path;
      if (auto expected = built.find(key); expected != built.end()) {
        EXPECT_EQ(local.result_int(), expected->second.first);
        EXPECT_EQ(local.body(), expected->second.second);
      } else {
        // POST /api/auth/login is the only sign-in row missing from the map, so it is the row
        // expected to get 502.
        EXPECT_EQ(local.result_int(), 502);  // sign-in: the configuration request fails
      }
    } else if (row.pending == kPreviews || row.pending == kWeb) {
      // Built: no session is open, and the opens' bodies are missing.
      const std::string key = std::string(row.method) + " " + row.path;
      // Starts from 404 "unknown session". Later assignments override earlier ones. For example,
      // POST /api/worlds/open becomes 415 because it is a POST under /api/, while POST
      // /sessions/s1/replay/seek?tick=3 stays 404 because its path does not start with /api/.
      std::pair<int, std::string> expected = {404, error_body("unknown session")};
      if (key == "GET /api/run" || key == "GET /api/web-previews/detect") {
        expected = {400, "Failed to deserialize query string"};
      }
      if (row.method == std::string("POST") && std::string(row.path).starts_with("/api/")) {
        expected = {415, "Expected request with `Content-Type: application/json`"};
      }
      if (key == "GET /api/sessions") expected = {200, "[]"};
      for (const HttpAnswer* answer : {&local, &remote}) {
        EXPECT_EQ(answer->result_int(), expected.first);
        // A prefix match, because the 400 bodies carry parser detail after the fixed text.
        EXPECT_TRUE(answer->body().starts_with(expected.second)) << answer->body();
      }
      continue;
    } else {
      // Any row matching no branch above must be a JSON 501 whose body names its pending subject
      // exactly.
      EXPECT_EQ(local.result_int(), 501);
      EXPECT_EQ(local[field::field::content_type], "application/json");
      EXPECT_EQ(local.body(), pending);
    }
    // Reached only by sign-in and cloud rows and by rows that took the 501 branch. Loopback-only
    // rules must refuse the exposed server with 403 and their own message; every other rule must
    // send the same 501.
    switch (row.rule) {
      case Rule::Join:
        EXPECT_EQ(remote.result_int(), 403);
        EXPECT_EQ(remote.body(), error_body("UI agent joining is available only on loopback app servers"));
        break;
      case Rule::SignIn:
        EXPECT_EQ(remote.result_int(), 403);
        EXPECT_EQ(remote.body(),
                  error_body("cloud sign-in is available only when the Zorvane app is bound to loopback"));
        break;
      case Rule::Cloud:
        EXPECT_EQ(remote.result_int(), 403);
        EXPECT_EQ(remote.body(),
                  error_body("cloud controls are available only when the Zorvane app is bound to loopback"));
        break;
      default:
        EXPECT_EQ(remote.result_int(), 501);
        EXPECT_EQ(remote.body(), pending);
    }
  }
}

// Checks UI agent routes. A missing session header gets a named 401. /input reads its body before
// the header. A repeated join name gets 400. The driver socket checks its query, its upgrade and
// its origin, in that order of failure.
TEST_F(AppRoutes, UiAgentRowsCheckTheirSessionHeaderQueryUpgradeAndOrigin) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  const std::string own = "http://localhost:" + std::to_string(loopback_->port());
  const std::string missing = error_body("missing X-Session header");
  EXPECT_EQ(on_loopback({.target = "/observe"}).body(), missing);
  // A non-ASCII header value (a UTF-8 accented word) is refused with 401 too, not accepted or
  // rejected as malformed.
  EXPECT_EQ(on_loopback({.target = "/observe", .headers = {{"X-Session", "caf\xC3\xA9"}}}).result_int(), 401);
  HttpAnswer input = on_loopback(
      {.method = "POST", .target = "/input", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  EXPECT_EQ(input.result_int(), 401);
  EXPECT_EQ(input.body(), missing);
  // The body is read before the session header.
  EXPECT_EQ(on_loopback({.method = "POST", .target = "/input", .body = "{}"}).result_int(), 415);
  // A query key given twice is refused with 400.
  EXPECT_EQ(on_loopback({.method = "POST", .target = "/join?name=a&name=b"}).result_int(), 400);

  HttpAnswer no_client = on_loopback({.target = "/api/ui/stream", .headers = upgrade_headers(own)});
  EXPECT_EQ(no_client.result_int(), 400);
  EXPECT_TRUE(no_client.body().starts_with("Failed to deserialize query string")) << no_client.body();
  HttpAnswer not_upgrade = on_loopback({.target = "/api/ui/stream?client_id=c"});
  EXPECT_EQ(not_upgrade.result_int(), 400);
  EXPECT_EQ(not_upgrade.body(), "Connection header did not include 'upgrade'");
  for (const char* origin : {"http://localhost:5173", "null", "http://evil.example"}) {
    HttpAnswer foreign = on_loopback({.target = "/api/ui/stream?client_id=c", .headers = upgrade_headers(origin)});
    EXPECT_EQ(foreign.result_int(), 403) << origin;
    EXPECT_EQ(foreign.body(), error_body("UI driver requires a same-host browser origin")) << origin;
  }
}

// The session socket drives an agent: only the app's own page may open it, whatever the id.
TEST_F(AppRoutes, TheAgentSessionSocketRefusesEveryOtherOrigin) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  for (const char* origin : {"http://localhost:5173", "null", "http://evil.example", "http://127.0.0.1:9"}) {
    HttpAnswer foreign =
        on_loopback({.target = "/api/agent-sessions/unknown/stream", .headers = upgrade_headers(origin)});
    EXPECT_EQ(foreign.result_int(), 403) << origin;
    EXPECT_EQ(foreign.body(), error_body("request origin is not allowed")) << origin;
  }
  const std::string own = "http://localhost:" + std::to_string(loopback_->port());
  HttpAnswer unknown = on_loopback({.target = "/api/agent-sessions/unknown/stream", .headers = upgrade_headers(own)});
  // With the page's own origin the lookup is reached, and the unknown id gives 404.
  EXPECT_EQ(unknown.result_int(), 404);
  EXPECT_EQ(unknown.body(), error_body("agent session not found"));
  HttpAnswer twice =
      on_loopback({.target = "/api/agent-sessions/unknown/stream?after=1&after=2", .headers = upgrade_headers(own)});
  EXPECT_EQ(twice.result_int(), 400);
}

// On the exposed server each malformed command body gets its own error before the loopback 403
// could apply. The order of failure is: content type, JSON syntax, JSON shape, then size. The last
// case sends 2'097'153 bytes, one more than 2 MiB.
TEST_F(AppRoutes, CommandBodiesAreReadBeforeTheLoopbackRule) {
  ASSERT_TRUE(exposed_->started()) << exposed_->err();
  const std::string target = "/api/connections/c1/commands";
  struct Case {
    Headers headers;
    std::string body;
    int status;
    std::string start;
  } cases[] = {
      {{}, R"({"action":"refresh"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "application/json"}}, R"({"action":)", 400, "Failed to parse the request body as JSON"},
      {{{"Content-Type", "application/json"}},
       R"({"action":"fly"})",
       422,
       "Failed to deserialize the JSON body into the target type"},
      {{{"Content-Type", "application/json"}}, std::string(2'097'153, ' '), 413, "Failed to buffer the request body"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = on_exposed({.method = "POST", .target = target, .headers = c.headers, .body = c.body});
    EXPECT_EQ(answer.result_int(), c.status) << c.start;
    EXPECT_TRUE(answer.body().starts_with(c.start)) << answer.body();
  }
  // The same 2 MiB + 1 sent in chunks is counted as it arrives.
  std::string chunked;
  // Chunk size 10000 is hexadecimal for 65536, so 32 chunks make 2,097,152 bytes. A final one-byte
  // chunk and the zero chunk bring the total to 2,097,153, which is just over the limit without
  // any Content-Length being declared.
  for (int i = 0; i < 32; ++i) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  chunked += "1\r\n \r\n0\r\n\r\n";
  HttpAnswer counted = on_exposed({.method = "POST",
                                   .target = target,
                                   .headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                                   .body = chunked});
  EXPECT_EQ(counted.result_int(), 413);
}

// The Allow header lists methods alphabetically, joined by commas with no spaces, and includes
// HEAD wherever GET exists.
TEST_F(AppRoutes, RefusesOtherMethodsWith405AndServesHeadAsGet) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  HttpAnswer put = on_loopback({.method = "PUT", .target = "/api/auth/session"});
  EXPECT_EQ(put.result_int(), 405);
  EXPECT_EQ(put[field::field::allow], "DELETE,GET,HEAD");
  HttpAnswer post = on_loopback({.method = "POST", .target = "/api/fs/file"});
  EXPECT_EQ(post.result_int(), 405);
  EXPECT_EQ(post[field::field::allow], "GET,HEAD,PUT");
  HttpAnswer get = on_loopback({.target = "/api/status"});
  HttpAnswer head = on_loopback({.method = "HEAD", .target = "/api/status"});
  EXPECT_EQ(head.result_int(), 200);
  // HEAD reports the Content-Length a GET would have, but sends no body.
  EXPECT_EQ(head[field::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(head.body(), "");
}

// An unknown /api/ path gets a plain-text 404. Any other path without a dot gets the page itself
// so the UI can route it. A dotted path is treated as a missing file.
TEST_F(AppRoutes, LeavesUnknownPathsToTheUiFallback) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  HttpAnswer api = on_loopback({.target = "/api/nothing-here"});
  EXPECT_EQ(api.result_int(), 404);
  EXPECT_EQ(api.body(), "API route not found");
  EXPECT_EQ(api[field::field::content_type], "text/plain; charset=utf-8");
  HttpAnswer page = on_loopback({.target = "/runs/42"});
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<div id=\"root\"></div>"), std::string::npos);
  HttpAnswer dotted = on_loopback({.target = "/runs/report.final"});
  EXPECT_EQ(dotted.result_int(), 404);
  EXPECT_EQ(dotted.body(), "Not found. Build the UI with `npm run build` in app/ to serve it here.");
  // A trailing slash does not match /api/runs; it falls to the API 404.
  EXPECT_EQ(on_loopback({.target = "/api/runs/"}).body(), "API route not found");
}

// The page is sent with no-cache and /index.html gives the same bytes. Every file the page names
// must be served with its type, and hashed files under /assets/ are cached for a year (31536000 s)
// as immutable.
TEST_F(AppRoutes, ServesThePageAndItsHashedFilesWithTheirTypesAndCaching) {
  ASSERT_TRUE(loopback_->started()) << loopback_->err();
  HttpAnswer page = on_loopback({.target = "/"});
  EXPECT_EQ(page[field::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page[field::field::cache_control], "no-cache");
  EXPECT_NE(page.body().find("<title>Zorvane</title>"), std::string::npos);
  EXPECT_EQ(on_loopback({.target = "/index.html"}).body(), page.body());
  // Every file the page names is served, long-lived.
  std::set<std::string> named;
  // Scans every src=" and href=" attribute. The value is taken up to the next double quote, and
  // the search resumes one character after each match.
  for (const char* attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = page.body().find(attribute); at != std::string::npos;
         at = page.body().find(attribute, at + 1)) {
      std::size_t start = at + std::string(attribute).size();
      std::string target = page.body().substr(start, page.body().find('"', start) - start);
      // An inline icon is no file of ours.
      if (!target.starts_with("data:")) named.insert(std::move(target));
    }
  }
  const std::map<std::string, std::string> types = {{".js", "text/javascript"}, {".css", "text/css"}};
  // Exactly two distinct files are expected. types.at below throws on any extension other than .js
  // or .css.
  ASSERT_EQ(named.size(), 2u);
  for (const std::string& path : named) {
    HttpAnswer file = on_loopback({.target = path});
    EXPECT_EQ(file.result_int(), 200) << path;
    EXPECT_EQ(file[field::field::content_type], types.at(path.substr(path.rfind('.')))) << path;
    EXPECT_EQ(file[field::field::cache_control],
              path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache")
        << path;
  }
}

}  // namespace
}  // namespace zorvane::test
