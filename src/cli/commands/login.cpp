// `login`: sign in to the hosted service with a device code and keep the session in auth.json.
#include "cli/commands/login.hpp"

#include "async/runtime.hpp"
#include "cli/cloud_commands.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace login_cmd {
namespace {

args::Command spec() { return command("login", "Sign in to Zorvane", {origin_arg()}); }

int run(LoginArgs& args) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  std::unique_ptr<async::Runtime> runtime = start_command_runtime("failed to start sign-in runtime: ");
  const cloud_auth::HumanSession session = util::or_exit([&] {
    return runtime->block_on([&](async::asio::any_io_executor blocking) {
      return run_login(args.cloud.origin, paths, blocking, cloud_services(blocking));
    });
  });
  print_out("\rSigned in as " + session.user_email + "\n");
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(LoginArgs{read_cloud(m)}, run); }

}  // namespace
}  // namespace login_cmd

extern const CommandDef login_command{login_cmd::spec, login_cmd::read};

}  // namespace zorvane::cli::commands
