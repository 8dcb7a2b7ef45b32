// `status`: reads the session and the link configuration, asks a running daemon (never starting
// one) and prints the summary. Its own failures end the process through exit_error; whatever goes
// wrong on the daemon side shows as offline.
#include "cli/commands/status.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/status_view.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/exit.hpp"
#include "util/time.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zorvane::cli::commands {

namespace status_cmd {
namespace {

using args::Arg;

// A daemon that accepts but never answers would otherwise hang the summary; it shows as offline.
constexpr std::chrono::seconds kAnswerTimeout{10};

args::Command spec() {
  return command("status", "Show connection, agents, terminals, and runs",
                 {Arg::flag("verbose").with_short('v').with_help("Show connection and local service diagnostics"),
                  Arg::flag("json").with_help("Print status as JSON")});
}

std::optional<LocalStatus> inspect_daemon(const daemon_api::paths::DaemonPaths& paths) {
  try {
    daemon_api::client::DaemonClient client =
        daemon_api::client::DaemonClient::connect(paths, daemon_api::client::Clock::now() + kAnswerTimeout);
    return gather_local_status(client);
  } catch (const std::exception&) {
    // The client's deadline thread can fail with std::system_error; offline all the same.
    return std::nullopt;
  }
}

bool color_enabled() { return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

int run(StatusArgs& args) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  StatusReport report;
  report.account = util::or_exit([&] { return read_account(paths.auth()); });
  report.link = util::or_exit([&] { return read_control_link(paths); });
  report.local = inspect_daemon(paths);
  const std::string text = args.json ? util::or_exit([&] { return status_json(report); })
                                     : status_text(report, args.verbose, color_enabled(), util::now_ms());
  print_out(text);
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(StatusArgs{flag(m, "verbose"), flag(m, "json")}, run); }

}  // namespace
}  // namespace status_cmd

extern const CommandDef status_command{status_cmd::spec, status_cmd::read};

}  // namespace zorvane::cli::commands
