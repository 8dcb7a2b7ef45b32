// `list`: the daemon's persistent terminals and agents.
#include "cli/commands/list.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/runtime_session.hpp"
#include "cli/runtime_view.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace list_cmd {
namespace {

// A single --json flag chooses JSON over the table.
args::Command spec() {
  return command("list", "List persistent terminals and agents",
                 {args::Arg::flag("json").with_help("Print the runtime catalog as JSON")});
}

int run(ListArgs& args) {
  // Opens the session whose client lists the runtimes; a failure thrown by list_output ends the
  // process through or_exit.
  RuntimeSession session = open_runtime_session(false);
  print_out(util::or_exit([&] { return list_output(session.client, args); }));
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(ListArgs{flag(m, "json")}, run); }

}  // namespace
}  // namespace list_cmd

extern const CommandDef list_command{list_cmd::spec, list_cmd::read};

// One ListRuntimes request; the same descriptors are rendered either as the JSON array or as the
// table.
std::string list_output(daemon_api::client::DaemonClient& client, const ListArgs& args) {
  const std::vector<daemon_api::protocol::RuntimeDescriptor> runtimes =
      client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  return args.json ? runtime_json(runtimes) : runtime_table(runtimes);
}

}  // namespace zorvane::cli::commands
