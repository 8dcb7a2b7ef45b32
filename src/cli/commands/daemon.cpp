// `daemon ensure|status|replace|stop|serve` (hidden): the persistent local daemon. Results go to
// standard output; failures end the process through exit_error.
#include "cli/commands/daemon.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/role.hpp"
#include "cli/status_view.hpp"
#include "cli/values.hpp"
#include "daemon/server/server.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/handshake.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/path.hpp"
#include "util/signal.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace zorvane::cli::commands {

namespace daemon_cmd {
namespace {

using args::Arg;
namespace client = daemon_api::client;
using daemon_api::paths::DaemonPaths;

// How long `daemon stop` waits for the daemon to exit after it answered.
constexpr std::chrono::milliseconds kDaemonExitTimeout{10000};

// The daemon command is hidden and needs exactly one subcommand. Replace's three options are
// hidden as well, and serve is hidden even within daemon. No option is required, so a bare replace
// uses the defaults.
args::Command spec() {
  return hidden(
      nested_required(command("daemon", "Manage the persistent local terminal and agent daemon"),
                      {command("ensure", "Start the daemon if needed and report its status"),
                       command("status", "Report the running daemon status"),
                       command("replace", "Replace the daemon without interrupting running terminals or agents",
                               {u16(Arg::option("expected_protocol", "EXPECTED_PROTOCOL")).as_hidden(),
                                text(Arg::option("expected_version", "EXPECTED_VERSION")).as_hidden(),
                                text(Arg::option("import_executable", "IMPORT_EXECUTABLE")).as_hidden()}),
                       command("stop", "Stop the running daemon without stopping unrelated processes"),
                       hidden(command("serve", "Run the daemon in the foreground"))}));
}

// Connection used by status, stop and replace, which act on an existing daemon rather than start
// one as ensure does; a failure ends the process.
client::DaemonClient connect_running(const DaemonPaths& paths) {
  return util::or_exit([&] { return client::DaemonClient::connect(paths); });
}

// The --import_executable value wins; otherwise this program's own executable path is used, and if
// that cannot be located the process ends with the lookup's error text.
std::string replacement_executable(const DaemonReplaceArgs& args) {
  if (args.import_executable) return *args.import_executable;
  try {
    return util::current_exe().string();
  } catch (const util::Error& error) {
    util::exit_error(std::string("failed to locate the replacement Zorvane executable: ") + error.what());
  }
}

// Visitor for DaemonArgs::command, with one overload per alternative. paths is a reference to
// run's local, which stays alive for the whole std::visit call that uses this temporary.
struct Subcommand {
  const DaemonPaths& paths;

  void operator()(const DaemonEnsure&) const {
    // ensure may start the daemon first; either way, its pid and id are printed.
    const daemon_api::protocol::StatusResponse status = util::or_exit([&] { return client::ensure(paths); });
    print_out(running_line(status.pid, status.daemon_id));
  }

  void operator()(const DaemonStatus&) const {
    client::DaemonClient daemon = connect_running(paths);
    const daemon_api::protocol::StatusResponse status =
        util::or_exit([&] { return daemon.request(daemon_api::protocol::method::Status{}); });
    print_out(daemon_status_line(status));
  }

  void operator()(const DaemonStop&) const {
    client::DaemonClient daemon = connect_running(paths);
    // The pid is read from the connection's peer before the stop request, because the wait below
    // needs it and afterwards there is no daemon left to ask.
    const pid_t pid = util::or_exit([&] { return client::peer_process_id(daemon.native_handle()); });
    // A false stopped flag returns quietly: nothing is printed and run still yields 0.
    if (!util::or_exit([&] {
          return daemon.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}}).stopped;
        }))
      return;
    // The daemon answers before it stops its terminals and saves its files: return only once it
    // is gone, so that nothing it does comes after this command.
    if (!util::wait_until_ended(pid, kDaemonExitTimeout)) {
      // With the 10000 ms limit, integer division makes this read "still running 10 s after it was
      // asked to stop".
      util::exit_error("daemon (pid " + std::to_string(pid) + ") is still running " +
                       std::to_string(kDaemonExitTimeout.count() / 1000) + " s after it was asked to stop");
    }
    print_out("stopped\n");
  }

  // Asks the running daemon (never starts one) to hand its terminals to a new executable
  // (default: this one, expecting this program's version and protocol).
  void operator()(const DaemonReplaceArgs& args) const {
    // Declared outside the block, so the answer survives while the connection to the old daemon is
    // destroyed at the block's end, before the answer is inspected.
    daemon_api::protocol::ResponseBody answer;
    {
      client::DaemonClient running = connect_running(paths);
      daemon_api::protocol::ReplaceDaemonRequest request;
      request.import_executable = replacement_executable(args);
      // Unset options fall back to this build's version string and protocol number.
      request.expected_version = args.expected_version.value_or(ZORVANE_VERSION);
      request.expected_protocol = args.expected_protocol.value_or(daemon_api::protocol::kProtocolVersion);
      // Answered only once the new daemon owns the socket, or everything was rolled back.
      answer = util::or_exit([&] { return running.exchange(daemon_api::protocol::RequestBody{std::move(request)}); });
    }
    // There are three outcomes. A ReplaceDaemonResponse prints the new daemon's running line, an
    // ErrorResponse ends the process with its message, and any other answer ends it as invalid.
    if (const auto* replaced = std::get_if<daemon_api::protocol::ReplaceDaemonResponse>(&answer)) {
      print_out(running_line(replaced->pid, replaced->daemon_id));
      return;
    }
    if (const auto* error = std::get_if<daemon_api::protocol::ErrorResponse>(&answer)) util::exit_error(error->message);
    util::exit_error("daemon returned an invalid replacement response");
  }

  // This process becomes the daemon until it is stopped; ends the process.
  [[noreturn]] void operator()(const DaemonServe&) const {
    // Through the shared_ptr, the task's lambda keeps its own copy of the paths instead of the
    // reference this visitor holds.
    auto shared = std::make_shared<DaemonPaths>(paths);
    run_daemon_role([shared](boost::asio::any_io_executor blocking) -> async::Task<void> {
      co_await daemon::server::run_server(*shared, std::move(blocking));
    });
  }
};

// Paths are discovered once and shared by every subcommand; 0 is returned after any overload that
// comes back.
int run(DaemonArgs& args) {
  const DaemonPaths paths = util::or_exit([] { return DaemonPaths::discover(); });
  std::visit(Subcommand{paths}, args.command);
  return 0;
}

// Maps the chosen subcommand name to its variant alternative; only replace reads options from the
// nested matches.
DaemonArgs read_daemon(args::Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "ensure") return {DaemonEnsure{}};
  if (name == "status") return {DaemonStatus{}};
  if (name == "replace") {
    DaemonReplaceArgs r;
    // Converted with std::stoul, then narrowed to 16 bits by the cast.
    if (auto p = sub.take_one("expected_protocol")) r.expected_protocol = static_cast<std::uint16_t>(std::stoul(*p));
    r.expected_version = sub.take_one("expected_version");
    r.import_executable = sub.take_one("import_executable");
    return {r};
  }
  if (name == "stop") return {DaemonStop{}};
  if (name == "serve") return {DaemonServe{}};
  unrecognized(name);
}

Invocation read(args::Matches& m) { return Invocation(read_daemon(m), run); }

}  // namespace
}  // namespace daemon_cmd

extern const CommandDef daemon_command{daemon_cmd::spec, daemon_cmd::read};

std::string running_line(std::uint32_t pid, std::string_view daemon_id) {
  return "running " + std::to_string(pid) + " " + std::string(daemon_id) + "\n";
}

// For example, a runtime_count of 3 reads "(3 runtimes; cloud ...)", where the tail is
// describe_control's text for status.control.
std::string daemon_status_line(const daemon_api::protocol::StatusResponse& status) {
  return "running " + std::to_string(status.pid) + " " + status.daemon_id + " (" +
         std::to_string(status.runtime_count) + " runtimes; cloud " + describe_control(status.control) + ")\n";
}

}  // namespace zorvane::cli::commands
