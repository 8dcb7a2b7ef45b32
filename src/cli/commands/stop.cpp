// `stop`: stop a persistent terminal.
#include "cli/commands/stop.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/runtime_session.hpp"
#include "cli/values.hpp"
#include "terminal_cli/resolve.hpp"
#include "terminal_cli/short_id.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace stop_cmd {
namespace {

args::Command spec() {
  // The target is a single required positional; the help text names the three forms that
  // resolve_terminal accepts.
  return command("stop", "Stop a persistent terminal",
                 {text(args::Arg::positional("target", "TARGET"))
                      .as_required()
                      .with_help("Terminal id, unique id prefix, or unique name")});
}

int run(StopArgs& args) {
  // Passes the same false that `terminal` passes when it does not attach, because stop only sends
  // requests.
  RuntimeSession session = open_runtime_session(false);
  // Any exception from stop_output, including "runtime is no longer running", ends the process
  // through or_exit.
  print_out(util::or_exit([&] { return stop_output(session.client, args); }));
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(StopArgs{required(m, "target")}, run); }

}  // namespace
}  // namespace stop_cmd

extern const CommandDef stop_command{stop_cmd::spec, stop_cmd::read};

std::string stop_output(daemon_api::client::DaemonClient& client, const StopArgs& args) {
  // Lists every runtime, then resolve_terminal picks the single one that the target names.
  const daemon_api::protocol::RuntimeDescriptor runtime = terminal_cli::resolve_terminal(
      client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes, args.target);
  // A false stopped flag means the runtime ended between the listing and this request, so it is
  // reported as an error.
  if (!client.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopRuntime{runtime.runtime_id}}).stopped)
    throw util::Error("runtime is no longer running");
  // For example, a runtime titled build prints "stopped", its short id, "build" and a line feed.
  return "stopped " + std::string(terminal_cli::short_id(runtime.runtime_id)) + " " + runtime.title + "\n";
}

}  // namespace zorvane::cli::commands
