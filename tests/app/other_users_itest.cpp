// Another user of the machine (nobody) is served nothing by any listener of ours that acts or
// relays to something that acts: the app's routes, its WebSockets and its host-routed servers,
// an agent's world capability proxy and the nested environment relay. Each row sends the same
// request as nobody, then as this test's own user: nobody's connection closes without a byte and
// changes nothing; the own user's is served and acts.

#include "agent_control/relay/tcp_to_unix_relay.hpp"
#include "app_client.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "test_support/eventually.hpp"
#include "test_support/other_user.hpp"
#include "test_support/recording_http_server.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class OtherUsers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    app_ = new AppProcess({"--no-open", stdfs::canonical(root_->path()).string()},
                          {{"ZORVANE_CONTROL_URL", "http://127.0.0.1:9"}});
  }
  static void TearDownTestSuite() {
    delete app_;
    delete root_;
  }
  void SetUp() override {
    if (!can_act_as_other_user()) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(app_->started()) << app_->err();
  }

  static stdfs::path root() { return stdfs::canonical(root_->path()); }
  static std::string host() { return "localhost:" + std::to_string(app_->port()); }
  // A request to the app, as a browser page of the app or a script would send it.
  static std::string app_request(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& connection = "close", const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
           "\r\nConnection: " + connection +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }
  static std::vector<std::string> runtime_ids() {
    std::vector<std::string> ids;
    const HttpAnswer listed = http_call("127.0.0.1", app_->port(), {.target = "/api/runtimes"});
    for (const nlohmann::json& runtime : nlohmann::json::parse(listed.body())) ids.push_back(runtime["runtime_id"]);
    return ids;
  }

  static TempDir* root_;
  static AppProcess* app_;
};
TempDir* OtherUsers::root_ = nullptr;
AppProcess* OtherUsers::app_ = nullptr;

TEST_F(OtherUsers, AreServedNothingByAnyListenerThatActs) {
  const std::string own = "own";
  const std::string nobody = "nobody";
  const uid_t own_uid = ::geteuid();

  // Two terminals to stop, and two files to delete, one for each user.
  std::map<std::string, std::string> terminals;
  for (const std::string& who : {own, nobody}) {
    const HttpAnswer created = http_call("127.0.0.1", app_->port(),
                                         {.method = "POST",
                                          .target = "/api/terminals",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = "{}"});
    ASSERT_EQ(created.result_int(), 201) << created.body();
    terminals[who] = nlohmann::json::parse(created.body())["runtime_id"];
    write_file(root() / ("doomed-" + who + ".txt"), "x");
  }

  // The world behind an agent's capability proxy, and an environment behind a relay.
  TempDir places;
  RecordingHttpServer world;
  const std::uint16_t world_port = world.port();
  write_file(places / "token", "secret");
  proxy::WorldCapabilityProxy capability = proxy::start_proxy(
      {"http://127.0.0.1:" + std::to_string(world_port), "world", places / "token", "X-Session", {}});
  RecordingHttpServer environment(listen_at(places / "env.sock"));
  agent_control::relay::TcpToUnixRelay relay =
      agent_control::relay::TcpToUnixRelay::start(places.path(), places / "env.sock");

  struct Row {
    std::string name;
    std::uint16_t port;
    std::function<std::string(const std::string& who)> request;
    std::string own_answer;  // how the own user's answer starts
    // Whether the request sent as `who` acted; none where the answer is the whole effect.
    std::function<bool(const std::string& who)> acted;
  };
  const std::vector<Row> rows = {
      {"a terminal", app_->port(),
       [](const std::string& who) {
         return app_request("POST", "/api/terminals", R"({"command":"touch ran-)" + who + "\"}");
       },
       "HTTP/1.1 201", [](const std::string& who) { return stdfs::exists(root() / ("ran-" + who)); }},
      {"a file written", app_->port(),
       [](const std::string& who) {
         return app_request("PUT", "/api/fs/file?path=by-" + who + ".txt", R"({"content":"written"})");
       },
       "HTTP/1.1 200", [](const std::string& who) { return stdfs::exists(root() / ("by-" + who + ".txt")); }},
      {"a file deleted", app_->port(),
       [](const std::string& who) { return app_request("DELETE", "/api/fs/entry?path=doomed-" + who + ".txt"); },
       "HTTP/1.1 2", [](const std::string& who) { return !stdfs::exists(root() / ("doomed-" + who + ".txt")); }},
      {"a terminal stopped", app_->port(),
       [&](const std::string& who) { return app_request("DELETE", "/api/terminals/" + terminals[who]); },
       "HTTP/1.1 204",
       [&](const std::string& who) {
         const std::vector<std::string> ids = runtime_ids();
         return std::find(ids.begin(), ids.end(), terminals[who]) == ids.end();
       }},
      {"a WebSocket", app_->port(),
       [](const std::string&) {
         return app_request("GET", "/api/events/stream", "", "Upgrade",
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
       },
       "HTTP/1.1 101", nullptr},
      {"a host-routed server", app_->port(),
       [](const std::string&) {
         return "GET / HTTP/1.1\r\nHost: run-7.localhost:" + std::to_string(app_->port()) +
                "\r\nConnection: close\r\n\r\n";
       },
       "HTTP/1.1 404", nullptr},
      {"the world capability proxy", capability.port(),
       [](const std::string& who) {
         return "GET /assets/" + who + " HTTP/1.1\r\nHost: world\r\nX-Session: secret\r\nConnection: close\r\n\r\n";
       },
       "HTTP/1.1 200", [&](const std::string& who) { return world.received("GET /assets/" + who + " "); }},
      {"the nested environment relay", relay.port(),
       [](const std::string& who) { return "GET /" + who + " HTTP/1.1\r\nHost: env\r\n\r\n"; }, "HTTP/1.1 200",
       [&](const std::string& who) { return environment.received("GET /" + who + " "); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exchange_as(kNobody, row.port, row.request(nobody)), "");
    const std::string answer = exchange_as(own_uid, row.port, row.request(own));
    EXPECT_EQ(answer.substr(0, row.own_answer.size()), row.own_answer) << answer;
    if (!row.acted) continue;
    EXPECT_TRUE(eventually([&] { return row.acted(own); }, 20s));
    // Nobody's request, sent first, had every chance to act by now.
    EXPECT_FALSE(row.acted(nobody));
  }
  // Each refusal is the app's one line.
  EXPECT_TRUE(app_->wait_for_err("refused a connection from 127.0.0.1:", 10s));
  EXPECT_NE(
      app_->err().find(": its socket belongs to user 65534, not to this process's user " + std::to_string(own_uid)),
      std::string::npos)
      << app_->err();
}

}  // namespace
}  // namespace zorvane::test
