// `attach`: this terminal shows and drives a persistent terminal until it detaches.
#include "cli/commands/attach.hpp"

#include "cli/command.hpp"
#include "cli/runtime_session.hpp"
#include "cli/values.hpp"
#include "terminal_cli/resolve.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace attach_cmd {
namespace {

using args::Arg;

args::Command spec() {
  return command("attach", "Attach this terminal to a persistent terminal",
                 {text(Arg::positional("target", "TARGET"))
                      .as_required()
                      .with_help("Terminal id, unique id prefix, or unique name"),
                  Arg::flag("read_only").with_help("Display output without controlling input or terminal size")});
}

// Asks the daemon for its runtimes over a fresh session, then resolves the target among them. A
// failed resolve exits with its error before anything is attached.
int run(AttachArgs& args) {
  RuntimeSession session = open_runtime_session(true);
  const daemon_api::protocol::RuntimeDescriptor runtime = util::or_exit([&] {
    return terminal_cli::resolve_terminal(session.client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes,
                                          args.target);
  });
  // Attaches by the resolved runtime_id, not by the words typed. read_only controls whether this
  // terminal sends input and size. Status 0 follows once attach_and_report returns.
  attach_and_report(session.paths, runtime.runtime_id, args.read_only);
  return 0;
}

// The target is required by the spec, and read_only is false unless the flag is given.
Invocation read(args::Matches& m) { return Invocation(AttachArgs{required(m, "target"), flag(m, "read_only")}, run); }

}  // namespace
}  // namespace attach_cmd

extern const CommandDef attach_command{attach_cmd::spec, attach_cmd::read};

}  // namespace zorvane::cli::commands
