// `sandbox-network --slirp4netns PATH -- BWRAP ARGS...` (hidden): runs a sandboxed agent's bwrap
// and gives its network namespace outbound networking, with the host's loopback cut off, before
// the agent starts (sandbox/network.hpp). Ends with bwrap's status.
#include "cli/commands/sandbox_network.hpp"

#include "cli/command.hpp"
#include "sandbox/network.hpp"

namespace zorvane::cli::commands {

namespace sandbox_network_cmd {
namespace {

args::Command spec() {
  return hidden(command(
      std::string(sandbox::kNetworkCommand), "",
      {path(args::Arg::option("slirp4netns", "PATH")).as_required(), text(args::Arg::trailing("bwrap", "BWRAP"))}));
}

int run(SandboxNetworkArgs& args) { return sandbox::run_with_private_network(args.slirp4netns, std::move(args.bwrap)); }

Invocation read(args::Matches& m) {
  return Invocation(SandboxNetworkArgs{required(m, "slirp4netns"), m.take_all("bwrap")}, run);
}

}  // namespace
}  // namespace sandbox_network_cmd

extern const CommandDef sandbox_network_command{sandbox_network_cmd::spec, sandbox_network_cmd::read};

}  // namespace zorvane::cli::commands
