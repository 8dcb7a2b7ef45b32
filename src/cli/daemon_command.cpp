/*
 * Carries out the `daemon` subcommands: run_daemon_command visits the parsed variant with
 * Subcommand, which holds the paths and has one overload for each alternative. ensure prints the
 * pid and id that client::ensure returns, and status and stop connect to a daemon that is already
 * running. replace and serve are handed to their own functions. Failures end the process through
 * or_exit, and running_line is shared with daemon replace.
 */
#include "cli/daemon_command.hpp"

#include "cli/daemon_replace.hpp"
#include "cli/daemon_serve.hpp"
#include "cli/output.hpp"
#include "cli/status_view.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/client/launcher.hpp"
#include "util/exit.hpp"

namespace zorvane::cli {

namespace client = daemon::client;

namespace {

// Uses connect rather than ensure, so if no daemon answers the process ends instead of a daemon
// being started.
client::DaemonClient connect_running(const daemon::paths::DaemonPaths& paths) {
  return util::or_exit([&] { return client::DaemonClient::connect(paths); });
}

struct Subcommand {
  // A reference to the caller's paths, which must outlive the visit.
  const daemon::paths::DaemonPaths& paths;

  void operator()(const DaemonEnsure&) const {
    const daemon::protocol::StatusResponse status = util::or_exit([&] { return client::ensure(paths); });
    print_out(running_line(status.pid, status.daemon_id));
  }

  void operator()(const DaemonStatus&) const {
    client::DaemonClient daemon = connect_running(paths);
    const daemon::protocol::StatusResponse status = util::or_exit([&] { return daemon.status(); });
    print_out(daemon_status_line(status));
  }

  void operator()(const DaemonStop&) const {
    client::DaemonClient daemon = connect_running(paths);
    // "stopped" is printed only when the daemon reports that it stopped; a false reply prints
    // nothing and still returns normally.
    if (util::or_exit([&] { return daemon.stop_daemon(); })) print_out("stopped\n");
  }

  void operator()(const DaemonReplaceArgs& args) const { run_daemon_replace(paths, args); }

  void operator()(const DaemonServe&) const { run_daemon_serve(paths); }
};

}  // namespace

std::string running_line(std::uint32_t pid, std::string_view daemon_id) {
  return "running " + std::to_string(pid) + " " + std::string(daemon_id) + "\n";
}

std::string daemon_status_line(const daemon::protocol::StatusResponse& status) {
  // For example, pid 4242, id abc and 3 runtimes give "running 4242 abc (3 runtimes; cloud ", then
  // describe_control's text and ")".
  return "running " + std::to_string(status.pid) + " " + status.daemon_id + " (" +
         std::to_string(status.runtime_count) + " runtimes; cloud " + describe_control(status.control) + ")\n";
}

void run_daemon_command(const daemon::paths::DaemonPaths& paths, const DaemonArgs& args) {
  std::visit(Subcommand{paths}, args.command);
}

}  // namespace zorvane::cli
