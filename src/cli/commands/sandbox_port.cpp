// `sandbox-port --port PORT --socket PATH -- PROGRAM ARGS...` (hidden): run inside a sandboxed
// agent's network namespace. Serves 127.0.0.1:PORT there, each connection forwarded to the Unix
// socket PATH (the agent's world capability proxy on the host), then becomes PROGRAM once the
// port listens (agent_control/relay/port_then_program.hpp).
#include "cli/commands/sandbox_port.hpp"

#include "agent_control/relay/port_then_program.hpp"
#include "cli/command.hpp"
#include "sandbox/network.hpp"

#include <filesystem>
#include <utility>

namespace zorvane::cli::commands {

namespace sandbox_port_cmd {
namespace {

args::Command spec() {
  return hidden(command(
      std::string(sandbox::kPortCommand), "",
      {u16(args::Arg::option("port", "PORT")).as_required(), path(args::Arg::option("socket", "PATH")).as_required(),
       text(args::Arg::trailing("command", "COMMAND"))}));
}

int run(SandboxPortArgs& args) {
  return agent_control::relay::relay_port_then_exec(args.port, std::filesystem::path(args.socket),
                                                    std::move(args.command), sandbox::kNetworkReadyLimit);
}

Invocation read(args::Matches& m) {
  return Invocation(SandboxPortArgs{read_u16(m, "port"), required(m, "socket"), m.take_all("command")}, run);
}

}  // namespace
}  // namespace sandbox_port_cmd

extern const CommandDef sandbox_port_command{sandbox_port_cmd::spec, sandbox_port_cmd::read};

}  // namespace zorvane::cli::commands
