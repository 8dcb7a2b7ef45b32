#pragma once

// The agent control proxy: a Unix socket in a sandboxed agent's runtime directory (seen inside the
// sandbox as /runtime/agent_control.sock) guarded by a token file beside it, through which the agent
// reaches the daemon within its capability. Each client is served on an OS thread of its own
// (session.hpp). The handle owns everything the agent created through the proxy: its nested agents
// (each with a proxy of its own), its pending environment connections and its nested runs.
//
// Thread safety: the handle is used by one thread at a time; the registries are shared with the
// sessions, each behind its own mutex.

#include "agent_control/resources/config.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace zorvane::agent_control::proxy {

using resources::AgentControlConfig;

inline constexpr std::string_view kSocketName = "agent_control.sock";
inline constexpr std::string_view kAliasLabel = "control";
// What a served agent finds in its environment.
inline constexpr std::string_view kSocketVariable = "ZORVANE_AGENT_CONTROL_SOCKET";
inline constexpr std::string_view kTokenFileVariable = "ZORVANE_AGENT_CONTROL_TOKEN_FILE";
inline constexpr std::string_view kSandboxSocket = "/runtime/agent_control.sock";
inline constexpr std::string_view kSandboxTokenFile = "/runtime/agent_control_token";

struct ProxyState;

class AgentControlProxy {
 public:
  AgentControlProxy(AgentControlProxy&&) noexcept;
  AgentControlProxy& operator=(AgentControlProxy&&) noexcept;
  // Shuts down, then removes the token file, the socket file and the alias link, in that order;
  // failures to remove are ignored.
  ~AgentControlProxy();

  // Stops accepting, closes every client session, then tears down what the agent created: pending
  // environment connections, nested agents (their own proxies first, depth first, then their
  // runtimes through the daemon, or their workers directly when the daemon does not confirm) and
  // nested runs. Blocks; never on an event-loop thread. Never fails; a second call does nothing.
  void shutdown();

  const std::filesystem::path& socket_file() const;
  const std::filesystem::path& token_file() const;
  // The alias link in the temporary directory through which the socket was bound.
  const std::filesystem::path& alias() const;

  explicit AgentControlProxy(std::unique_ptr<ProxyState> state);

 private:
  std::unique_ptr<ProxyState> state_;
};

// Writes a fresh token (a UUID v4 and "\n", 0600, in a 0700 directory, replacing whatever stands
// at the path without following it), binds the socket through an alias link labelled "control"
// (0600; a stale socket is replaced) and starts the accept thread. Throws util::Error:
//   "failed to create agent control token directory {}: {}"
//   "failed to write agent control token {}: {}"
//   "failed to create agent control runtime directory {}: {}"
//   the alias's "failed to create short Unix socket alias {}: {}"
//   "failed to bind agent control socket {}: {}"
//   "failed to start agent control socket thread: {}"
// A failure after the token was written leaves the token file.
AgentControlProxy start_agent_control_proxy(AgentControlConfig config);

}  // namespace zorvane::agent_control::proxy
