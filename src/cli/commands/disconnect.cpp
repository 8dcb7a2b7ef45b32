// `disconnect`: remove this installation at the hosted service, then control.json.
#include "cli/commands/disconnect.hpp"

#include "async/runtime.hpp"
#include "cli/cloud_commands.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace disconnect_cmd {
namespace {

args::Command spec() { return command("disconnect", "Disconnect this Zorvane installation"); }

int run(DisconnectArgs&) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  // Absent when this installation is not connected; then no runtime is started and the hosted
  // service is never contacted.
  const std::optional<daemon::control::ControlConfig> config =
      util::or_exit([&] { return daemon::control::configuration(paths); });
  if (config) {
    std::unique_ptr<async::Runtime> runtime = start_command_runtime("failed to start disconnect runtime: ");
    util::or_exit([&] {
      runtime->block_on([&](async::asio::any_io_executor blocking) {
        // The hosted service is told first, over HTTP, using the stored connection; if that fails,
        // the process ends and control.json stays in place.
        return run_disconnect(cloud_services(blocking).http, *config);
      });
    });
  }
  // The local file is removed afterwards; false means there was nothing to remove, which prints
  // the not-connected message.
  const bool removed = util::or_exit([&] { return daemon::control::disconnect(paths); });
  print_out(removed ? "Disconnected\n" : "This installation is not connected\n");
  return 0;
}

// The command has no options, so the matches are ignored.
Invocation read(args::Matches&) { return Invocation(DisconnectArgs{}, run); }

}  // namespace
}  // namespace disconnect_cmd

extern const CommandDef disconnect_command{disconnect_cmd::spec, disconnect_cmd::read};

}  // namespace zorvane::cli::commands
