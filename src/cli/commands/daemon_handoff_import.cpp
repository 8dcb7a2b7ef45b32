// `daemon-handoff-import --socket PATH --token TOKEN` (hidden): the process a replaced daemon
// starts; it receives the old daemon's terminals and becomes the daemon. TOKEN is the token itself
// or "fd:N", an inherited descriptor to read it from. Ends the process: status 0 after the daemon
// stops, "Error: {}" and status 1 on any failure (directories, runtime, handoff, daemon).
#include "cli/commands/daemon_handoff_import.hpp"

#include "cli/command.hpp"
#include "cli/role.hpp"
#include "daemon/handoff/token.hpp"
#include "daemon/server/handoff_import.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/exit.hpp"

#include <unistd.h>

namespace zorvane::cli::commands {

namespace daemon_handoff_import_cmd {
namespace {

args::Command spec() {
  return hidden(command("daemon-handoff-import", "",
                        {path(args::Arg::option("socket", "SOCKET")).as_required(),
                         text(args::Arg::option("token", "TOKEN")).as_required()}));
}

[[noreturn]] int run(DaemonHandoffImportArgs& args) {
  daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  std::string token = util::or_exit([&] { return daemon::handoff::resolve_token(args.token); });
  // Descriptors the old daemon left inheritable (its listener, its clients' connections) must not
  // live on here: a client would never see its connection end.
  ::close_range(3, ~0U, 0);
  run_daemon_role([paths = std::move(paths), socket = std::filesystem::path(args.socket),
                   token = std::move(token)](boost::asio::any_io_executor blocking) mutable {
    return daemon::server::run_handoff_import(std::move(paths), std::move(blocking), std::move(socket),
                                              std::move(token));
  });
}

Invocation read(args::Matches& m) {
  auto socket = required(m, "socket");
  return Invocation(DaemonHandoffImportArgs{socket, required(m, "token")}, run);
}

}  // namespace
}  // namespace daemon_handoff_import_cmd

extern const CommandDef daemon_handoff_import_command{daemon_handoff_import_cmd::spec, daemon_handoff_import_cmd::read};

}  // namespace zorvane::cli::commands
