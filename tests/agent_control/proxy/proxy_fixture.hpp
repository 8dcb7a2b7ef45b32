#pragma once

// An agent control proxy over a temporary agent directory, in front of the real daemon of a
// DaemonFixture (started only by the tests that need it), and raw clients of its socket.

#include "agent_control/proxy/proxy.hpp"
#include "daemon_fixture.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::test {

class ProxyFixture : public DaemonFixture {
 protected:
  ProxyFixture();

  agent_control::proxy::AgentControlConfig config() const;
  // The proxy's token, read from its file.
  std::string token() const;
  // A client whose hello carries `token` and was welcomed by the daemon through the proxy.
  RawConnection welcomed_client();
  // The answer to a hello carrying the token given (none: no auth_token).
  std::optional<daemon_api::protocol::Response> hello(RawConnection& connection, std::optional<std::string> token_sent);

  std::filesystem::path agent;
  std::optional<agent_control::proxy::AgentControlProxy> proxy;
};

// Whether a stream connection to the socket path is accepted by the kernel.
bool can_connect(const std::filesystem::path& socket);

// The code of an error answer ("" for any other answer).
std::string error_code_of(const daemon_api::protocol::Response& answer);

}  // namespace zorvane::test
