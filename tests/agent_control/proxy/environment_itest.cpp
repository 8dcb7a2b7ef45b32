/*
 * Tests nested_environment_endpoint against an AgentControlConfig whose sandbox roots map to
 * folders under a temp dir. A request passes only with an agent_dir under /agents and a socket
 * path under /workspace that resolves to a real Unix socket inside the controlled workspace. For
 * such a request a relay is set up, and the relay's loopback port becomes both the upstream and
 * the join port. Errors are util::Error messages, compared verbatim.
 */
#include "agent_control/resources/environment.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::agent_control::resources {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using test::expect_error;

// Only the workspace folder is created; the tests need no other root to exist.
class NestedEnvironmentTest : public ::testing::Test {
 protected:
  NestedEnvironmentTest() {
    config.controlled_workspace = temp / "workspace";
    config.runtime_dir = temp / "runtime";
    config.sandbox_home = temp / "sandbox-home";
    config.children_dir = temp / "children";
    fs::create_directories(config.controlled_workspace);
  }

  // Leaves internal_socket unset, so only the agent folder, URL and port are checked.
  protocol::ConnectAgentEnvironmentRequest request(std::string url, std::uint16_t port) const {
    protocol::ConnectAgentEnvironmentRequest request;
    request.agent_dir = "/agents/n1";
    request.internal_base_url = std::move(url);
    request.port = port;
    return request;
  }

  test::TempDir temp;
  AgentControlConfig config{daemon_api::paths::DaemonPaths::from_roots(temp / "run", temp / "state")};
};

TEST_F(NestedEnvironmentTest, OnlyTheThreeLocalFormsOfTheRequestsOwnPortPass) {
  // A port alone is refused: inside the sandbox's own network it is out of the host's reach, and
  // the host's port of that number is someone else's.
  for (const char* url : {"http://127.0.0.1:8123", "http://localhost:8123", "http://[::1]:8123"}) {
    // Even a well-formed local URL on the request's own port fails without a socket, with
    // kNestedEnvironmentNeedsSocket.
    EXPECT_EQ(expect_error<util::Error>([&] { nested_environment_endpoint(request(url, 8123), config); }),
              kNestedEnvironmentNeedsSocket);
  }
  // Each URL differs from an accepted form in one way: a trailing path, another port, a
  // non-loopback host, https, or an upper-case host. The error quotes the URL as given.
  for (const char* url :
       {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/api", "http://127.0.0.1:8124", "http://0.0.0.0:8123",
        "http://example.com:8123", "https://127.0.0.1:8123", "http://LOCALHOST:8123"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { nested_environment_endpoint(request(url, 8123), config); }),
              std::string("nested environment URL must be local and match its port; got ") + url);
  }
  // An agent_dir outside /agents is refused before the URL matters.
  EXPECT_EQ(expect_error<util::Error>([&] {
              auto outside = request("http://127.0.0.1:1", 1);
              outside.agent_dir = "/workspace/n1";
              nested_environment_endpoint(outside, config);
            }),
            "nested agent directory must live under the dedicated /agents root");
}

TEST_F(NestedEnvironmentTest, ASocketIsRelayedOnlyFromARealDirectoryOfTheWorkspace) {
  fs::create_directories(temp / "workspace/env");
  util::UniqueFd listener = test::listen_at(temp / "workspace/env/world.sock");
  fs::create_directories(temp / "outside");
  util::UniqueFd host_socket = test::listen_at(temp / "outside/daemon.sock");
  // A linked directory leading out of the workspace and a symlink to the outside listener are both
  // planted so that they can be refused.
  fs::create_directory_symlink(temp / "outside", temp / "workspace/linked");
  fs::create_symlink(temp / "outside/daemon.sock", temp / "workspace/env/link.sock");
  test::write_file(temp / "workspace/env/file.sock", "");

  auto with_socket = [&](const char* socket) {
    auto connect = request("http://127.0.0.1:9000", 9000);
    connect.internal_socket = socket;
    return nested_environment_endpoint(connect, config);
  };
  const NestedEnvironmentEndpoint endpoint = with_socket("/workspace/env/world.sock");
  ASSERT_TRUE(endpoint.relay);
  // The upstream points at the relay's own loopback port, and the join goes to that same port.
  EXPECT_EQ(endpoint.upstream, "http://127.0.0.1:" + std::to_string(endpoint.relay->port()));
  EXPECT_EQ(endpoint.join_port, endpoint.relay->port());

  const std::string outside = "nested environment socket must live under /workspace";
  // A path outside /workspace and one that leaves it through a linked folder give the same error.
  // A symlink to a socket and a plain file are both reported as not a Unix socket, with their host
  // path.
  const std::pair<const char*, std::string> refused[] = {
      {"/runtime/world.sock", outside},
      {"/workspace/linked/daemon.sock", outside},
      {"/workspace/env/link.sock",
       "nested environment endpoint is not a Unix socket: " + (temp / "workspace/env/link.sock").string()},
      {"/workspace/env/file.sock",
       "nested environment endpoint is not a Unix socket: " + (temp / "workspace/env/file.sock").string()},
  };
  for (const auto& [socket, message] : refused) {
    EXPECT_EQ(expect_error<util::Error>([&] { with_socket(socket); }), message) << socket;
  }
}

}  // namespace
}  // namespace zorvane::agent_control::resources
