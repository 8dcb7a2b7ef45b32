// `claude`: start a structured Claude session for a workspace folder. From a daemon terminal the
// command stays in the foreground: Ctrl+C stops the agent, and it ends when the worker goes away.
#include "cli/commands/claude.hpp"

#include "agent/prepare_runtime.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/service/service.hpp"
#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "cli/cloud_commands.hpp"
#include "cli/command.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/shell_quote.hpp"
#include "util/uuid.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace zorvane::cli::commands {

namespace claude_cmd {
namespace {

using args::Arg;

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
namespace asio = async::asio;
namespace service = agent_runtime::service;

enum class WaitEnd { Interrupted, Ended };

// Ctrl+C pressed while the session starts, before the wait below listens for it.
std::atomic<bool> early_interrupt{false};
void note_interrupt(int) { early_interrupt.store(true); }

// Checks every 200 ms whether the worker's socket is still there; Ctrl+C ends the wait at once.
async::Task<WaitEnd> wait_for_interrupt_or_end(fs::path agent_dir, asio::any_io_executor blocking) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set interrupt(executor, SIGINT);
  bool interrupted = false;
  std::optional<boost::system::error_code> signal_error;
  interrupt.async_wait([&](const boost::system::error_code& error, int) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      signal_error = error;
    } else {
      interrupted = true;
    }
  });
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    if (signal_error) throw util::Error("failed to monitor Ctrl+C: " + signal_error->message());
    if (interrupted || early_interrupt.load()) co_return WaitEnd::Interrupted;
    auto running = [agent_dir] { return agent_runtime::lifecycle::worker_running(agent_dir); };
    if (!co_await async::run_blocking(blocking, std::move(running))) {
      interrupt.cancel();
      co_return WaitEnd::Ended;
    }
  }
}

std::optional<std::string> origin_terminal() {
  const char* value = std::getenv("ZORVANE_TERMINAL_RUNTIME_ID");
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

int run(ClaudeArgs& args) {
  std::error_code ec;
  const fs::path workspace = fs::canonical(fs::path(args.path), ec);
  if (ec) {
    util::exit_error("failed to open Claude workspace '" + fs::path(args.path).string() +
                     "': " + util::os_error_text(ec.value()));
  }
  if (!fs::is_directory(workspace, ec)) util::exit_error("Claude workspace is not a directory: " + workspace.string());
  const daemon::paths::DaemonPaths paths = util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
  const std::optional<std::string> terminal = origin_terminal();
  if (terminal) std::signal(SIGINT, note_interrupt);

  service::AgentRuntimeOptions options{workspace,        paths,     "claude", args.version,
                                       util::new_uuid(), args.name, terminal, static_cast<std::uint32_t>(::getpid()),
                                       args.install};
  agent::SessionPreparation preparation;
  const std::atomic<bool> cancel{false};
  const auto progress = [](std::string_view message) { std::cerr << message << '\n' << std::flush; };
  const service::AgentRuntime runtime =
      util::or_exit([&] { return service::start(std::move(options), cancel, progress, preparation); });

  if (!terminal) {
    std::cout << "started " << runtime.id << '\n'
              << "open with: zorvane app " << util::shell_quote(utf8::lossy(workspace.string())) << '\n'
              << std::flush;
    return 0;
  }
  const WaitEnd end = util::or_exit([&] {
    const auto loop = start_command_runtime("failed to monitor Claude agent: ");
    return loop->block_on(
        [dir = runtime.agent_dir](asio::any_io_executor blocking) { return wait_for_interrupt_or_end(dir, blocking); });
  });
  util::or_exit([&] {
    if (end == WaitEnd::Interrupted) {
      service::stop(runtime, preparation);
    } else {
      service::finish_ended(runtime, preparation);
    }
  });
  return 0;
}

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
