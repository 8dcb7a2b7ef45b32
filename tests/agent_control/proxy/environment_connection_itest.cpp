/*
 * Integration tests for connecting a child agent to a nested HTTP environment through the agent
 * control proxy. A Python fixture world is started in the agent's workspace, listening on a Unix
 * socket. A welcomed client sends connect requests built by `request`, and the tests check the
 * returned URLs, variables and per-connection proxy ports by sending raw HTTP/1.1 to those ports
 * over loopback. Releases, a proxy shutdown, refused launches and a socket swapped for a symlink
 * then show which capability proxies stop and which keep serving.
 */
#include "daemon_api/protocol/error_code.hpp"
#include "proxy_fixture.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
namespace error_code = protocol::error_code;

util::UniqueFd connect_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// One request over a fresh connection and everything answered until the close; "<refused>" when
// nothing listens on the port.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const util::UniqueFd fd = connect_loopback(port);
  if (!fd) return "<refused>";
  (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char piece[4096];
  // Reads until recv returns 0 or less, so the whole answer, headers and body, is gathered only
  // once the server closes the connection.
  for (ssize_t got; (got = ::recv(fd.get(), piece, sizeof piece, 0)) > 0;) out.append(piece, got);
  return out;
}

// X-Session carries the session the capability proxy checks. The tests expect the world to echo it
// back as the body and the proxy to answer a mismatched session with 401.
std::string whoami(std::uint16_t proxy_port, const std::string& session) {
  return http_exchange(proxy_port, "GET /whoami HTTP/1.1\r\nHost: world\r\nX-Session: " + session + "\r\n\r\n");
}

// Returns everything after the first blank line, or an empty string when the answer has no header
// end, as with "<refused>".
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Adds a fixture world and request builders on top of ProxyFixture, whose `agent`, `temp`, `proxy`
// and welcomed_client are used here.
class EnvironmentConnectionTest : public ProxyFixture {
 protected:
  // The fixture world in a folder of its own, on a loopback port or, with `socket`, on that path.
  util::Child start_world(const fs::path& dir, std::uint16_t port, const std::optional<fs::path>& socket = {}) {
    fs::create_directories(dir);
    // Each world runs from its own copy of world.py in `dir`, so files it writes in its working
    // folder, such as requests.jsonl, land there.
    fs::copy_file(source_dir() / "tests/world/fixtures/demo/world.py", dir / "world.py");
    util::Command command("python3");
    command.arg("world.py").current_dir(dir).env("WORLD_PORT", std::to_string(port));
    if (socket) command.env("WORLD_SOCKET", socket->string());
    // The Python process is killed when the Child is dropped, so a test that fails early leaves no
    // world running.
    command.kill_on_drop(util::KillOnDrop::Process);
    util::Child child = command.spawn();
    // Readiness is polled on whichever endpoint the world was told to use. With a socket, the port
    // passed is 0 and is never polled.
    const bool ready = socket ? eventually([&] { return can_connect(*socket); })
                              : eventually([&] { return static_cast<bool>(connect_loopback(port)); });
    EXPECT_TRUE(ready) << "the fixture world did not listen";
    return child;
  }

  // The world served on `socket` under the workspace; the agent's loopback port, inside its sandbox's
  // own network, is never what the host reaches.
  util::Child start_socket_world() {
    return start_world(agent / "workspace/env", 0, agent / "workspace/env/world.sock");
  }

  // Builds a connect request for child agent n1 whose world listens on the workspace socket.
  // `port` goes both into the internal URL and into the declared port, and the endpoint check
  // requires the two to match. The extra GET /whoami route is what lets whoami pass through the
  // capability proxy.
  static protocol::ConnectAgentEnvironmentRequest request(std::uint16_t port, std::string provider = "codex") {
    protocol::ConnectAgentEnvironmentRequest request;
    request.internal_socket = "/workspace/env/world.sock";
    request.agent_dir = "/agents/n1";
    request.agent_name = "Blue Fox";
    request.run_name = "fox";
    request.provider = std::move(provider);
    request.model = "m";
    request.internal_base_url = "http://127.0.0.1:" + std::to_string(port);
    request.port = port;
    request.base_path = "/";
    request.additional_routes = {{"GET", "/whoami"}};
    return request;
  }

  // Fails the test but returns an empty response instead of aborting, so the caller's later checks
  // still run.
  static protocol::AgentEnvironmentResponse connected(const protocol::Response& answer) {
    const auto* environment = std::get_if<protocol::AgentEnvironmentResponse>(&answer.body);
    if (environment == nullptr) {
      ADD_FAILURE() << "answer " << answer.kind();
      return {};
    }
    return *environment;
  }

  // Returns true only when the proxy answers the release with `released` set; a second release of
  // the same id comes back false.
  static bool released(RawConnection& client, const std::string& id) {
    const protocol::Response answer = client.exchange(protocol::ReleaseAgentEnvironmentRequest{id}, "release");
    const auto* release = std::get_if<protocol::ReleaseAgentEnvironmentResponse>(&answer.body);
    return release != nullptr && release->released;
  }
};

TEST_F(EnvironmentConnectionTest, AWorldIsReachedThroughItsOwnCapabilityProxyUntilReleased) {
  start();
  const std::uint16_t port = 9000;
  util::Child world = start_socket_world();
  RawConnection client = welcomed_client();

  const protocol::AgentEnvironmentResponse first = connected(client.exchange(request(port), "c1"));
  ASSERT_NE(first.proxy_port, 0);
  const std::string proxy_port = std::to_string(first.proxy_port);
  // The session is derived from the agent name: "Blue Fox" gives "session-Blue Fox". The base URL
  // uses the host "world" with this connection's own proxy port.
  EXPECT_EQ(first.session, "session-Blue Fox");
  EXPECT_EQ(first.agent_id, "agent-1");
  EXPECT_EQ(first.base_url, "http://world:" + proxy_port);
  EXPECT_EQ(first.internal_base_url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(first.env, (protocol::StringPairs{{"WORLD_BASE_URL", "http://world:" + proxy_port},
                                              {"WORLD_INTERNAL_BASE_URL", first.internal_base_url},
                                              {"WORLD_SESSION_ID", "session-Blue Fox"},
                                              {"WORLD_AGENT_NAME", "Blue Fox"},
                                              {"ZORVANE_WORLD_HTTP_PROXY_PORT", proxy_port}}));
  // The session is also written under children/n1, the host folder for agent_dir /agents/n1.
  EXPECT_EQ(read_file(agent / "children/n1/world_session.txt"), "session-Blue Fox\n");
  EXPECT_EQ(body_of(whoami(first.proxy_port, "session-Blue Fox")), "session-Blue Fox")
      << "the request's own route reaches the world with the session";
  EXPECT_NE(whoami(first.proxy_port, "session-other").find(" 401 "), std::string::npos);

  // A second connect for the same agent gets its own connection id and its own proxy port.
  const protocol::AgentEnvironmentResponse second = connected(client.exchange(request(port), "c2"));
  EXPECT_NE(second.connection_id, first.connection_id);
  EXPECT_NE(second.proxy_port, first.proxy_port);

  EXPECT_TRUE(released(client, first.connection_id));
  EXPECT_FALSE(released(client, first.connection_id));
  // After the release, nothing listens on the first proxy port any more.
  EXPECT_EQ(whoami(first.proxy_port, "session-Blue Fox"), "<refused>") << "its capability proxy stopped";
  EXPECT_EQ(body_of(whoami(second.proxy_port, "session-Blue Fox")), "session-Blue Fox") << "the other one lives on";

  proxy->shutdown();
  // The shutdown also stops connections that were never released.
  EXPECT_EQ(whoami(second.proxy_port, "session-Blue Fox"), "<refused>") << "the shutdown sweeps pending connections";
}

TEST_F(EnvironmentConnectionTest, TheBaseUrlAndVariablesFollowTheProviderAndItsNativeSandbox) {
  start();
  const std::uint16_t port = 9000;
  util::Child world = start_socket_world();
  RawConnection client = welcomed_client();
  struct Case {
    const char* provider;
    bool native_sandbox;
    bool bare_host;
    std::optional<std::string> native_variable;
  };
  // Only claude without its native sandbox adds ZORVANE_CLAUDE_NATIVE_SANDBOX=0. Claude with its
  // sandbox drops the port from the base URL. Codex and kimi keep the port and add no variable,
  // kimi even with the flag set.
  const Case cases[] = {
      {"claude", false, false, "0"},
      {"claude", true, true, std::nullopt},
      {"codex", false, false, std::nullopt},
      {"kimi", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.native_sandbox ? " with" : " without") + " its native sandbox");
    protocol::ConnectAgentEnvironmentRequest connect = request(port, c.provider);
    connect.claude_native_sandbox = c.native_sandbox;
    const protocol::AgentEnvironmentResponse answer = connected(client.exchange(connect));
    const std::string proxy_port = std::to_string(answer.proxy_port);
    EXPECT_EQ(answer.base_url, c.bare_host ? "http://world" : "http://world:" + proxy_port);
    protocol::StringPairs tail = {{"ZORVANE_WORLD_HTTP_PROXY_PORT", proxy_port}};
    if (c.native_variable) tail.emplace_back("ZORVANE_CLAUDE_NATIVE_SANDBOX", *c.native_variable);
    ASSERT_GE(answer.env.size(), tail.size());
    // Only the tail of env is compared: the last entries are the proxy port and, where expected,
    // the native-sandbox variable.
    EXPECT_EQ(protocol::StringPairs(answer.env.end() - static_cast<std::ptrdiff_t>(tail.size()), answer.env.end()),
              tail);
  }
  const protocol::Response unknown = client.exchange(request(port, "gemini"));
  EXPECT_EQ(error_code_of(unknown), error_code::kEnvironmentConnectFailed);
  EXPECT_EQ(std::get<protocol::ErrorResponse>(unknown.body).message,
            "failed to build agent implementation for HTTP environment connection: unknown agent kind 'gemini'");
  protocol::ConnectAgentEnvironmentRequest port_only = request(port);
  // Without internal_socket the request names only a port, and that is refused.
  port_only.internal_socket.reset();
  const protocol::Response refused = client.exchange(port_only);
  EXPECT_EQ(error_code_of(refused), error_code::kEnvironmentConnectFailed);
  EXPECT_EQ(std::get<protocol::ErrorResponse>(refused.body).message,
            "nested environment must listen on a Unix socket under /workspace: the sandbox's loopback is its own");
}

TEST_F(EnvironmentConnectionTest, AWorldOnAWorkspaceSocketIsRelayedAndTakenOverOnlyForItsOwnDirectory) {
  start();
  util::Child world = start_socket_world();
  RawConnection client = welcomed_client();
  protocol::ConnectAgentEnvironmentRequest connect = request(9000);
  // The localhost form is accepted and echoed back unchanged as internal_base_url.
  connect.internal_base_url = "http://localhost:9000";
  const protocol::AgentEnvironmentResponse answer = connected(client.exchange(connect));
  EXPECT_EQ(answer.internal_base_url, "http://localhost:9000");
  EXPECT_EQ(body_of(whoami(answer.proxy_port, answer.session)), answer.session) << "through the relay to the socket";
  // The world logs each request it serves, so a join path in that log shows the connect itself
  // went through the relay.
  EXPECT_NE(read_file(agent / "workspace/env/requests.jsonl").find("\"path\": \"/join?"), std::string::npos)
      << "the join went through the relay too";

  // A launch for agent n2 may not use n1's connection, and an unknown id gets a different message.
  // Both fail with kAgentPrepareFailed.
  const std::pair<std::string, std::string> launches[] = {
      {answer.connection_id, "nested environment connection belongs to a different child agent"},
      {"no-such-connection", "nested environment connection is unavailable"},
  };
  for (const auto& [id, message] : launches) {
    protocol::LaunchAgentRuntimeRequest launch;
    launch.agent_dir = "/agents/n2";
    launch.provider = "claude";
    launch.environment_connection_id = id;
    const protocol::Response refused = client.exchange(launch);
    EXPECT_EQ(error_code_of(refused), error_code::kAgentPrepareFailed) << id;
    EXPECT_EQ(std::get<protocol::ErrorResponse>(refused.body).message, message) << id;
  }
  // The refused launches neither consume nor stop the pending connection.
  EXPECT_EQ(body_of(whoami(answer.proxy_port, answer.session)), answer.session) << "still pending after the refusals";
  EXPECT_TRUE(released(client, answer.connection_id));
}

// Inside the sandbox the agent serves its environment, has it connected, then puts a link to the
// daemon's socket at the socket's name: a request through the environment reaches nothing else.
TEST_F(EnvironmentConnectionTest, ASocketSwappedForALinkAfterTheConnectionIsNeverReached) {
  start();
  const fs::path socket = agent / "workspace/env/world.sock";
  util::Child world = start_world(agent / "workspace/env", 0, socket);
  fs::create_directories(temp / "host");
  // A listener outside the workspace stands for the daemon's socket; after the swap, nothing may
  // connect to it.
  util::UniqueFd daemon = listen_at(temp / "host/daemon.sock");
  RawConnection client = welcomed_client();
  protocol::ConnectAgentEnvironmentRequest connect = request(9000);
  connect.internal_socket = "/workspace/env/world.sock";
  const protocol::AgentEnvironmentResponse answer = connected(client.exchange(connect));
  ASSERT_EQ(body_of(whoami(answer.proxy_port, answer.session)), answer.session);

  fs::remove(socket);
  // The world socket is replaced by a symlink to the daemon socket only after the connection was
  // set up.
  fs::create_symlink(temp / "host/daemon.sock", socket);
  testing::internal::CaptureStderr();
  const std::string swapped = whoami(answer.proxy_port, answer.session);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(body_of(swapped), answer.session);
  // A zero-timeout poll: a pending connection on the listener would make it readable.
  pollfd waiting{daemon.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "no connection reached the daemon's socket";
  EXPECT_NE(
      logged.find("nested environment relay refused a connection: " + fs::canonical(socket.parent_path()).string() +
                  "/world.sock no longer holds the socket the relay was set up for\n"),
      std::string::npos)
      << logged;
  EXPECT_TRUE(released(client, answer.connection_id));
}

}  // namespace
}  // namespace zorvane::test
