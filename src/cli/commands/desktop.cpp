// `desktop`: index a workspace folder as a run root, then open the desktop app.
#include "cli/commands/desktop.hpp"

#include "cli/command.hpp"
#include "cli/desktop_app.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"

#include <filesystem>
#include <system_error>

namespace zorvane::cli::commands {

namespace desktop_cmd {
namespace {

using args::Arg;

args::Command spec() {
  return command("desktop", "Open the Zorvane desktop app for a workspace folder",
                 {path(Arg::positional("root", "ROOT"))
                      .with_default(".")
                      .with_help("Workspace root opened by the desktop workbench")});
}

namespace fs = std::filesystem;

// The daemon (started when none answers) adds the folder to its run roots and indexes the runs
// below it. The app is found afterwards, so a missing app leaves the folder registered.
int run(DesktopArgs& args) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(args.root), ec);
  if (ec) {
    util::exit_error("failed to resolve desktop workspace '" + fs::path(args.root).string() +
                     "': " + util::os_error_text(ec.value()));
  }
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  util::or_exit([&] {
    daemon_api::client::DaemonClient client = daemon_api::client::connect_or_start(paths);
    daemon_api::protocol::AddRunRoot request;
    request.path = root;
    client.request(std::move(request));
  });
  const fs::path app = util::or_exit([] { return find_desktop_app(); });
  util::or_exit([&] { open_desktop_app(app); });
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(DesktopArgs{required(m, "root")}, run); }

}  // namespace
}  // namespace desktop_cmd

extern const CommandDef desktop_command{desktop_cmd::spec, desktop_cmd::read};

}  // namespace zorvane::cli::commands
