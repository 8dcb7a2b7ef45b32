#include "proxy_fixture.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zorvane::test {

namespace protocol = daemon_api::protocol;

ProxyFixture::ProxyFixture() : agent(temp / "agent") {
  std::filesystem::create_directories(agent / "workspace");
  proxy.emplace(agent_control::proxy::start_agent_control_proxy(config()));
}

agent_control::proxy::AgentControlConfig ProxyFixture::config() const {
  auto config = agent_control::proxy::AgentControlConfig::for_agent_dir(paths, agent, agent / "workspace");
  config.cli_executable = zorvane_bin();
  return config;
}

std::string ProxyFixture::token() const {
  std::string text = read_file(agent / "runtime/agent_control_token");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<protocol::Response> ProxyFixture::hello(RawConnection& connection,
                                                      std::optional<std::string> token_sent) {
  protocol::Hello hello = protocol::Hello::current("proxy-test", "9.9");
  hello.auth_token = std::move(token_sent);
  connection.send(protocol::Request{"hello-1", hello});
  return connection.receive();
}

RawConnection ProxyFixture::welcomed_client() {
  RawConnection connection(proxy->socket_file());
  const std::optional<protocol::Response> welcome = hello(connection, token());
  EXPECT_TRUE(welcome && welcome->kind() == "welcome") << (welcome ? welcome->kind() : "closed");
  return connection;
}

bool can_connect(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string error_code_of(const protocol::Response& answer) {
  const auto* error = std::get_if<protocol::ErrorResponse>(&answer.body);
  return error != nullptr ? error->code : "";
}

}  // namespace zorvane::test
