// `logout`: forget the signed-in session (auth.json); the hosted service is not told.
#include "cli/commands/logout.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cloud_auth/session.hpp"
#include "cloud_auth/session_lock.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace logout_cmd {
namespace {

args::Command spec() { return command("logout", "Sign out of Zorvane"); }

int run(LogoutArgs&) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  const bool removed = util::or_exit([&] {
    // Under the session lock: a refresh in flight elsewhere cannot write the session back.
    cloud_auth::SessionLock lock = cloud_auth::lock_session(paths.auth());
    return cloud_auth::delete_session(paths.auth());
  });
  print_out(removed ? "Signed out\n" : "Not signed in\n");
  return 0;
}

Invocation read(args::Matches&) { return Invocation(LogoutArgs{}, run); }

}  // namespace
}  // namespace logout_cmd

extern const CommandDef logout_command{logout_cmd::spec, logout_cmd::read};

}  // namespace zorvane::cli::commands
