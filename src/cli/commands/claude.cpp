// `claude`: start a structured Claude session for a workspace folder. From a daemon terminal the
// command stays in the foreground: Ctrl+C stops the agent, and it ends when the worker goes away.
#include "cli/commands/claude.hpp"

#include "agent/prepare_runtime.hpp"
#include "agent_runtime/service/service.hpp"
#include "cli/command.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/shell_quote.hpp"
#include "util/uuid.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

namespace zorvane::cli::commands {

namespace claude_cmd {
namespace {

using args::Arg;

// Path defaults to the current directory and install policy to prompt. Name and version stay empty
// unless given.
args::Command spec() {
  return command(
      "claude", "Start a persistent Claude agent in Zorvane",
      {path(Arg::positional("path", "PATH")).with_default(".").with_help("Workspace in which Claude should operate"),
       text(Arg::option("name", "NAME")).with_help("Display name shown in Zorvane"),
       text(Arg::option("version", "VERSION")).with_help("Require this exact Claude CLI version"),
       install_policy(Arg::option("install", "INSTALL"))
           .with_default("prompt")
           .with_help("Installation policy for a missing Claude CLI")});
}

namespace fs = std::filesystem;
namespace service = agent_runtime::service;

// An unset or non-UTF-8 value counts as no daemon terminal. run then prints the runtime id and
// returns, instead of waiting for the session.
std::optional<std::string> origin_terminal() {
  const char* value = std::getenv("ZORVANE_TERMINAL_RUNTIME_ID");
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Resolves the workspace, starts the session, then splits on the origin terminal. Without one it
// prints how to open the workspace and returns. With one it blocks until the session ends or is
// interrupted, then stops or finishes it.
int run(ClaudeArgs& args) {
  std::error_code ec;
  // canonical resolves symlinks and fails if the path does not exist. That failure is reported
  // with the raw path and the OS error text.
  const fs::path workspace = fs::canonical(fs::path(args.path), ec);
  if (ec) {
    util::exit_error("failed to open Claude workspace '" + fs::path(args.path).string() +
                     "': " + util::os_error_text(ec.value()));
  }
  // An is_directory error also lands in ec, and it exits through the same message as a plain file
  // would.
  if (!fs::is_directory(workspace, ec)) util::exit_error("Claude workspace is not a directory: " + workspace.string());
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  const std::optional<std::string> terminal = origin_terminal();

  // Positional aggregate initialization, so these values must follow the declared field order of
  // AgentRuntimeOptions. Each run gets a new uuid and passes this process's id.
  service::AgentRuntimeOptions options{workspace,        paths,     "claude", args.version,
                                       util::new_uuid(), args.name, terminal, static_cast<std::uint32_t>(::getpid()),
                                       args.install};
  // The same preparation object passes to start and later to stop or finish_ended.
  agent::SessionPreparation preparation;
  // From a daemon terminal Ctrl+C stops the session, even when pressed while it starts.
  auto session = util::or_exit([&] { return std::make_unique<service::BlockingService>(terminal.has_value()); });
  // Progress lines go to stderr and are flushed each time, keeping stdout for the result lines
  // below.
  const auto progress = [](std::string_view message) { std::cerr << message << '\n' << std::flush; };
  const service::AgentRuntime runtime =
      util::or_exit([&] { return session->start(std::move(options), progress, preparation); });

  if (!terminal) {
    // shell_quote keeps a workspace path with spaces or quotes as one argument in the printed
    // command.
    std::cout << "started " << runtime.id << '\n'
              << "open with: zorvane app " << util::shell_quote(utf8::lossy(workspace.string())) << '\n'
              << std::flush;
    return 0;
  }
  // Blocks until the session ends on its own or Ctrl+C interrupts it. Interrupted calls stop, and
  // any other end calls finish_ended.
  const service::SessionEnd end = util::or_exit([&] { return session->wait_for_end_or_interrupt(runtime); });
  util::or_exit([&] {
    if (end == service::SessionEnd::Interrupted) {
      session->stop(runtime, preparation);
    } else {
      session->finish_ended(runtime, preparation);
    }
  });
  return 0;
}

// Path is required because the spec gives it a default. Name and version stay empty unless given.
Invocation read(args::Matches& m) {
  ClaudeArgs c;
  c.path = required(m, "path");
  c.name = m.take_one("name");
  c.version = m.take_one("version");
  c.install = read_install_policy(m, "install");
  return Invocation(std::move(c), run);
}

}  // namespace
}  // namespace claude_cmd

extern const CommandDef claude_command{claude_cmd::spec, claude_cmd::read};

}  // namespace zorvane::cli::commands
