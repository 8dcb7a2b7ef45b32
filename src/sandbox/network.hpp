#pragma once

// A sandboxed agent's network: its own namespace (bwrap --unshare-net) given outbound networking by
// slirp4netns with the host's loopback cut off, so nothing listening on the host's 127.0.0.1 or
// ::1 (the app, the daemon's relays, other agents' proxies) is reachable from inside. The agent's
// world capability proxy reaches it over a Unix socket in its runtime folder: a relay inside the
// namespace serves the agent-facing port and forwards each connection to that socket, on which the
// proxy on the host serves.

#include "sandbox/layout.hpp"
#include "vocabulary/provider_command.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::sandbox {

// The world capability proxy's socket in an agent's runtime folder (seen as /runtime/{name}).
inline constexpr std::string_view kWorldProxySocketName = "world_proxy.sock";

// Where the relay program (the zorvane executable) is mounted inside the sandbox.
inline constexpr std::string_view kGuestRelayProgram = "/run/zorvane/zorvane";

// The hidden commands the wrapped command runs: the host side that gives bwrap's namespace its
// network, and the relay inside it.
inline constexpr std::string_view kNetworkCommand = "sandbox-network";
inline constexpr std::string_view kPortCommand = "sandbox-port";

// How long the namespace's network and the relay's port may take to come up before the start fails.
inline constexpr std::chrono::seconds kNetworkReadyLimit{10};

// Where the world capability proxy of the agent in `agent_dir` serves its sandbox: the socket in
// the agent's runtime folder, which this makes (owner only) when missing. Throws util::Error.
std::filesystem::path world_proxy_socket(const std::filesystem::path& agent_dir);

// The relay program's arguments that run `bwrap` (its arguments follow) with a network of its own:
// "sandbox-network", "--slirp4netns", `slirp4netns`, "--", `bwrap`.
std::vector<std::string> private_network_args(const std::filesystem::path& slirp4netns,
                                              const std::filesystem::path& bwrap);

// `bwrap_command` (a wrap_command_unchecked result, possibly with more bind arguments) run so that
// its namespace gets outbound networking before the agent starts: the layout's relay program runs
// `sandbox-network` around bwrap on the host and, when the layout has a world proxy port,
// `sandbox-port` inside before the agent's program. `slirp4netns` is the program's host path.
// Throws util::Error "the sandbox's network needs the zorvane executable; set ZORVANE_BIN" when
// the layout has no relay program.
vocabulary::ProviderCommand with_private_network(const SandboxLayout& layout, const std::filesystem::path& slirp4netns,
                                                 vocabulary::ProviderCommand bwrap_command);

// Where, in the arguments of a command bwrap or with_private_network made, the sandboxed program's
// own command line starts (after the relay's "--" when there is one); end() when there is none.
std::vector<std::string>::iterator guest_command(std::vector<std::string>& args);

// The host side: starts `bwrap_argv` (bwrap and its arguments) paused before its command, gives
// its network namespace outbound networking with slirp4netns (host loopback cut off), lets the
// command run once the network is up (within kNetworkReadyLimit) and waits for bwrap. Returns the
// exit status to end with: bwrap's, or 1 after "Error: ..." on standard error when the network
// could not be set up (bwrap is then killed).
int run_with_private_network(const std::filesystem::path& slirp4netns, std::vector<std::string> bwrap_argv);

}  // namespace zorvane::sandbox
