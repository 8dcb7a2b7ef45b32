/*
 * Runs a prepared agent in a tmux or vaskel terminal, for first starts and for sends. start_agent
 * and send_agent each build the provider's command after prepare_agent_start, then hand it to
 * run_in_terminal. That function chooses the session and terminal names and refuses when an agent
 * is already active. It wraps the command for the sandbox, writes the command file, records
 * "starting", starts the workspace recorder, opens the terminal, writes active.json and records
 * "started". A process-wide map under a mutex keeps at most one workspace recorder per agent
 * directory. Detached threads type delayed input and watch the Kimi auto-loop file, and starts can
 * also launch the recovery watchdog.
 */
#include "agent/start.hpp"

#include "agent/active_agent.hpp"
#include "agent/command_file.hpp"
#include "agent/names.hpp"
#include "agent/operation_log.hpp"
#include "agent/prepare.hpp"
#include "agent/switches.hpp"
#include "agent_recovery/watchdog.hpp"
#include "multiplexer/tmux.hpp"
#include "multiplexer/vaskel.hpp"
#include "run/agent_dir.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/network.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "vocabulary/provider_error.hpp"
#include "workspace/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace zorvane::agent {

namespace fs = std::filesystem;

namespace {

using multiplexer::MultiplexerKind;
using multiplexer::MultiplexerTarget;

// Running workspace recorders keyed by agent directory; `lock` guards `running` across the threads
// that start and stop agents.
struct Recorders {
  std::mutex lock;
  std::map<fs::path, workspace::WorkspaceRecorderHandle> running;
};

Recorders& recorders() {
  // A function-local static, created on first use and shared by every call in the process.
  static Recorders instance;
  return instance;
}

// A tmux failure propagates to the caller, while a vaskel failure is swallowed.
void send(const MultiplexerTarget& target, const std::string& text) {
  if (std::holds_alternative<multiplexer::TmuxTarget>(target)) {
    multiplexer::tmux::send_text(target, text);
    return;
  }
  try {
    multiplexer::vaskel::send_text(target, text);
  } catch (const util::Error&) {
    // A text that could not be typed is not reported.
  }
}

bool target_exists(const MultiplexerTarget& target) {
  // Any target that is not tmux is treated as vaskel.
  if (std::holds_alternative<multiplexer::TmuxTarget>(target)) return multiplexer::tmux::target_exists(target);
  return multiplexer::vaskel::target_exists(target);
}

// Files the host runs or appends to, bound read-only over themselves inside the sandbox so the
// agent cannot rewrite what the watchdog runs next, nor plant a link where the pane log goes.
vocabulary::ProviderCommand protect_host_files(vocabulary::ProviderCommand wrapped,
                                               const sandbox::SandboxLayout& layout,
                                               const std::vector<fs::path>& files) {
  std::vector<std::string> binds;
  for (const fs::path& file : files) {
    // Each file adds three arguments, so the three files passed by run_in_terminal add nine.
    binds.insert(binds.end(), {"--ro-bind", file.string(), layout.host_to_guest(file).string()});
  }
  // The binds go just before the first "--", among the sandbox options and ahead of the program;
  // without a "--", find returns end and they are appended.
  const auto separator = std::find(wrapped.args.begin(), wrapped.args.end(), "--");
  wrapped.args.insert(separator, binds.begin(), binds.end());
  return wrapped;
}

// An empty regular file at `path` unless one is there; never through a link.
void ensure_file(const fs::path& path) {
  // O_APPEND without O_TRUNC leaves an existing file's content intact, and O_NOFOLLOW makes the
  // open fail, and so throw, when the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw util::IoError::last_os_error();
  ::close(fd);
}

}  // namespace

void start_workspace_for_agent(const fs::path& runtime_dir, const std::optional<fs::path>& run_file,
                               const std::string& agent_name, const std::string& display_name) {
  // The agent directory is the runtime folder's parent, and its workspace is the "workspace" entry
  // beside it.
  const fs::path agent_dir = runtime_dir.parent_path();
  workspace::WorkspaceRecorderConfig config =
      workspace::WorkspaceRecorderConfig::for_workspace(agent_name, display_name, agent_dir / "workspace", agent_dir);
  // The run file is updated on every call, before the lock and even when a recorder for this
  // directory is already running.
  if (run_file) {
    run::record_agent_workspace(*run_file, agent_dir, agent_name, display_name, agent_name, config.events_file,
                                config.blob_dir);
  }
  Recorders& registry = recorders();
  const std::lock_guard<std::mutex> held(registry.lock);
  // A second start for the same directory keeps the existing recorder and starts no other.
  if (registry.running.count(agent_dir)) return;
  auto started = workspace::start_workspace_recorder(std::move(config));
  // The start result holds either an error text or the recorder handle.
  if (auto* error = std::get_if<std::string>(&started)) throw util::Error(*error);
  registry.running.emplace(agent_dir, std::move(std::get<workspace::WorkspaceRecorderHandle>(started)));
}

void stop_workspace_for_agent(const fs::path& agent_dir) {
  Recorders& registry = recorders();
  std::optional<workspace::WorkspaceRecorderHandle> handle;
  {
    const std::lock_guard<std::mutex> held(registry.lock);
    const auto found = registry.running.find(agent_dir);
    if (found == registry.running.end()) return;
    // The handle leaves the map under the lock, but stop runs after the lock is released, so a
    // slow stop does not hold up other starts and stops.
    handle.emplace(std::move(found->second));
    registry.running.erase(found);
  }
  std::move(*handle).stop();
}

void start_kimi_autoloop_watcher(fs::path fires_file, std::string text, MultiplexerTarget target,
                                 std::chrono::milliseconds interval) {
  std::thread watcher(
      [fires_file = std::move(fires_file), text = std::move(text), target = std::move(target), interval] {
        // The baseline is the count at launch, so lines already in the file never trigger a send.
        std::size_t last = count_nonempty_lines(fires_file);
        while (true) {
          std::this_thread::sleep_for(interval);
          // The only way out of the loop: the thread ends once its terminal is gone.
          if (!target_exists(target)) return;
          const std::size_t now = count_nonempty_lines(fires_file);
          // Any rise sends the text once: going from 3 to 5 lines sends one text and sets the
          // baseline to 5.
          if (now > last) {
            send(target, text);
            last = now;
          }
        }
      });
  watcher.detach();
}

namespace {

// The Kimi auto-loop watcher and the Claude recovery watchdog of a started agent.
void start_side_watchers(const provider::AgentContext& context, const provider::AgentProvider& provider,
                         const fs::path& agent_dir, const fs::path& command_file, const OperationReport& report,
                         const multiplexer::StartedTerminal& terminal) {
  const fs::path& events_file = report.events_file;
  if (provider.needs_autoloop_watcher() && kimi_autoloop_enabled()) {
    // The fires file sits beside the log file, and the poll interval defaults to 500 ms unless the
    // environment overrides it.
    start_kimi_autoloop_watcher(context.paths.log_file.parent_path() / "autoloop_fires",
                                context.settings.auto_continue_prompt, terminal.target,
                                std::chrono::milliseconds(env_u64("ZORVANE_KIMI_AUTOLOOP_POLL_MS", 500)));
  }
  const auto* tmux_target = std::get_if<multiplexer::TmuxTarget>(&terminal.target);
  // An empty pane id would be tmux's current pane, which may be anyone's.
  if (provider.needs_recovery_watchdog() && recovery_watchdog_enabled() && tmux_target && tmux_target->pane_id &&
      !tmux_target->pane_id->empty()) {
    // Only tmux targets with a non-empty pane id reach here, since the watchdog is tied to one
    // pane.
    agent_recovery::AgentRecoveryConfig config;
    config.pane_id = *tmux_target->pane_id;
    config.agent_dir = agent_dir;
    config.command_file = command_file;
    config.agent_log_file = context.paths.log_file;
    config.idle_grace_seconds = env_u64("CLAUDE_FAILURE_IDLE_GRACE_SECONDS", 180);
    config.stall_grace_seconds = env_u64("CLAUDE_FAILURE_STALL_GRACE_SECONDS", 300);
    config.restart_backoff_seconds = env_u64("CLAUDE_FAILURE_RESTART_BACKOFF_SECONDS", 5);
    config.poll_seconds = env_u64("CLAUDE_FAILURE_POLL_SECONDS", 2);
    // The recovery report copies the starting report but takes a new time, its own operation and
    // the actual terminal.
    OperationReport recovery = report;
    recovery.time = utc_now();
    recovery.operation = "agent.recovery";
    recovery.status = "started";
    recovery.terminal = terminal.target;
    try {
      // A watchdog that fails to start only turns the report's status to "failed"; the start
      // itself goes on.
      agent_recovery::start_agent_recovery_watchdog(std::move(config));
    } catch (const util::Error& error) {
      recovery.status = "failed";
      recovery.error = error.what();
    }
    try {
      append_operation_report(events_file, recovery);
    } catch (const util::IoError&) {
      // Reported when it can be; the agent runs either way.
    }
  }
}

// The part of a start and a send after preparation: the command file, the events, the recorder,
// the terminal and active.json. `typed_input` is typed into the terminal 5 s after it started.
StartedAgent run_in_terminal(const AgentStartOptions& options, Operation operation, const PreparedStart& prepared,
                             vocabulary::ProviderCommand command, std::optional<std::string> typed_input) {
  const bool start = operation == Operation::Start;
  const std::string safe_name = sanitize_agent_name(options.name);
  const provider::AgentContext& context = prepared.context;
  const provider::AgentProvider& provider = *prepared.provider;
  const fs::path& events_file = prepared.events_file;
  // report_and_throw never returns, so each catch block that calls fail ends there.
  auto fail = [&](const std::string& error) { report_and_throw(context, options, events_file, error, operation); };

  const MultiplexerKind kind = multiplexer::parse_kind(options.multiplexer);
  std::string session;
  if (options.terminal_session) {
    session = *options.terminal_session;
  } else if (kind == MultiplexerKind::Vaskel) {
    session = "default";
  } else {
    // For example, provider "claude" and sanitized name "my-agent" give "zorvane-claude-my-agent"
    // for a start and "zorvane-claude-my-agent-send" for a send.
    session = "zorvane-" + provider.name() + "-" + safe_name + (start ? "" : "-send");
  }
  // An explicit session name is also made tmux-safe.
  if (kind == MultiplexerKind::Tmux) session = multiplexer::tmux::safe_name(session);
  const std::string word = start ? "start" : "send";
  // An explicit terminal name gets "-send" appended for a send, so the send's window differs from
  // the start's.
  const std::string terminal_name = options.terminal_name
                                        ? (start ? *options.terminal_name : *options.terminal_name + "-send")
                                        : multiplexer_target_name(options.name, word);
  const MultiplexerTarget planned = planned_terminal_target(kind, session, terminal_name);

  try {
    // The check for an active agent comes before anything is written to the runtime folder or the
    // terminal.
    ensure_no_active_agent(context.paths.runtime_dir);
  } catch (const util::Error& error) {
    fail(error.what());
  }
  // A tmux session that already exists is refused only when no terminal name was given; with an
  // explicit name, the session is shared.
  if (kind == MultiplexerKind::Tmux && !options.terminal_name && multiplexer::tmux::session_exists(session)) {
    fail(start ? "tmux session '" + session +
                     "' already exists. Use --terminal-session with --terminal-name, or close the old session."
               : "tmux session '" + session +
                     "' already exists. Stop the current agent process before sending another prompt.");
  }

  const fs::path command_file = command_file_for(context.paths.runtime_dir, operation);
  if (context.sandbox) {
    try {
      sandbox::validate_runtime(*context.sandbox, provider.needs_socat_sandbox());
      command = sandbox::wrap_command_unchecked(context.paths, *context.sandbox, std::move(command));
      // The log file must exist before it is bound read-only over itself, and ensure_file creates
      // it without truncating or following a link.
      ensure_file(context.paths.log_file);
      command = protect_host_files(std::move(command), *context.sandbox,
                                   {command_file, command_env_file(command_file), context.paths.log_file});
      // The private network wraps the protected sandbox command last, so it runs outermost.
      command = sandbox::with_private_network(*context.sandbox, sandbox::slirp4netns_program(), std::move(command));
    } catch (const util::Error& error) {
      fail("failed to build " + provider.name() + " sandbox command: " + error.what());
    }
  }

  const std::string shell_line = command_spec_to_shell(command);
  const ProcessEventContext process{
      options.name, provider.name(), prepared.agent_dir, events_file, context.paths.log_file, command_file, planned};
  try {
    // The runtime folder holds the env files: only the owner may enter it, or nothing starts.
    util::create_dir_all(context.paths.runtime_dir, 0700);
    // chmod also narrows a runtime folder that already existed with wider permissions.
    if (::chmod(context.paths.runtime_dir.c_str(), 0700) != 0) throw util::IoError::last_os_error();
  } catch (const util::Error& error) {
    fail("failed to make the runtime folder " + context.paths.runtime_dir.string() + " private: " + error.what());
  }
  try {
    util::create_dir_all(command_file.parent_path());
    // The command's environment goes to the command file and its env file, while only public pairs
    // are passed to the terminal below.
    write_agent_command_file(command_file, shell_line, process, command.env);
    // A sandboxed agent's env file is bound read-only over itself, so it must exist.
    if (context.sandbox && !fs::exists(command_env_file(command_file))) ensure_file(command_env_file(command_file));
  } catch (const util::Error& error) {
    fail("failed to write command file " + command_file.string() + ": " + error.what());
  }

  // The attach command is derived from the planned target, and the result returns this planned
  // form.
  const std::string planned_attach = multiplexer::attach_command(planned);
  OperationReport report;
  report.time = utc_now();
  report.operation = operation_name(operation);
  report.status = "starting";
  report.agent_name = options.name;
  report.agent_kind = provider.name();
  report.agent_dir = prepared.agent_dir;
  report.terminal = planned;
  if (kind == MultiplexerKind::Tmux) report.tmux_session = session;
  report.attach_command = planned_attach;
  report.command_file = command_file;
  report.log_file = context.paths.log_file;
  report.events_file = events_file;
  // "starting" is recorded before the recorder and the terminal, so every later failure report
  // follows it in the events file.
  record_operation(events_file, report);

  const std::string display = agent_display_name_from_env(context.settings.extra_env).value_or(options.name);
  try {
    // The recorder runs before the terminal opens, so it sees the agent's first changes.
    start_workspace_for_agent(context.paths.runtime_dir, options.run_file, options.name, display);
  } catch (const util::Error& error) {
    fail(std::string("failed to start workspace recorder: ") + error.what());
  }

  multiplexer::TerminalStartRequest request;
  request.name = terminal_name;
  request.label = terminal_name;
  request.workspace = options.run_name;
  request.session = session;
  request.kind = provider.name();
  request.command_file = command_file;
  request.cwd = command.cwd;
  request.log_file = context.paths.log_file;
  request.env = public_pairs(command.env);
  request.multiplexer = kind;
  multiplexer::StartedTerminal terminal;
  try {
    terminal = multiplexer::start_terminal(request);
  } catch (const util::Error& error) {
    // The error text is extended with the directory, files and attach command so the thrown error
    // alone locates the agent.
    const std::string text = std::string(error.what()) + "\nagent dir: " + prepared.agent_dir.string() +
                             "\ncommand file: " + command_file.string() + "\nevents file: " + events_file.string() +
                             "\nattach: " + planned_attach;
    try {
      append_operation_report(events_file, failure_report(context, options, text, operation));
    } catch (const util::IoError&) {
      // As every failure report: best effort.
    }
    // The recorder started above is stopped before throwing, since no terminal runs for it.
    stop_workspace_for_agent(prepared.agent_dir);
    throw util::Error(text);
  }

  if (typed_input) {
    // The target and text are captured by value because the thread is detached and outlives this
    // call.
    std::thread sender([target = terminal.target, text = std::move(*typed_input)] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      send(target, text);
    });
    sender.detach();
  }
  const auto* tmux_target = std::get_if<multiplexer::TmuxTarget>(&terminal.target);
  // Side watchers start only for a start, never for a send.
  if (start) start_side_watchers(context, provider, prepared.agent_dir, command_file, report, terminal);

  ActiveAgent active{options.name,    provider.name(), operation_name(operation),
                     terminal.target, command_file,    utc_now()};
  try {
    // active.json is written only after the terminal is up, and it is what ensure_no_active_agent
    // checks on the next start or send.
    write_active_agent(context.paths.runtime_dir, active);
  } catch (const util::IoError& error) {
    fail("failed to write active agent state " + active_agent_file(context.paths.runtime_dir).string() + ": " +
         error.what());
  }

  // The "started" report reuses the starting report with the actual terminal and its own attach
  // command.
  OperationReport started = report;
  started.time = utc_now();
  started.status = "started";
  started.terminal = terminal.target;
  started.attach_command = terminal.attach_command;
  record_operation(events_file, started);

  StartedAgent result;
  result.name = options.name;
  result.terminal = terminal;
  result.terminal_session = session;
  // The tmux fields are filled only for a tmux terminal.
  if (tmux_target) {
    result.tmux_session = tmux_target->session;
    result.tmux_window = tmux_target->window;
    result.tmux_pane_id = tmux_target->pane_id;
  }
  result.agent_dir = prepared.agent_dir;
  result.command_file = command_file;
  result.events_file = events_file;
  result.attach_command = planned_attach;
  result.provider = provider.name();
  result.multiplexer = kind;
  return result;
}

}  // namespace

StartedAgent start_agent(const AgentStartOptions& options) {
  PreparedStart prepared = prepare_agent_start(options);
  vocabulary::ProviderCommand command;
  try {
    command = prepared.provider->start(prepared.context);
  } catch (const vocabulary::ProviderError& error) {
    // The operation defaults to Start, so this failure is reported as an "agent.start".
    report_and_throw(prepared.context, options, prepared.events_file,
                     "failed to build " + prepared.provider->name() + " command: " + error.what());
  }
  std::optional<std::string> input = prepared.provider->initial_tmux_input(prepared.context);
  return run_in_terminal(options, Operation::Start, prepared, std::move(command), std::move(input));
}

StartedAgent send_agent(AgentStartOptions options, const std::string& prompt) {
  // The workspace setting is cleared and the initial prompt fixed to "Begin"; the real prompt
  // reaches the provider through continue_session and send_tmux_input.
  options.workspace_dir.reset();
  options.initial_prompt = "Begin";
  PreparedStart prepared = prepare_agent_start(options, Operation::Send);
  vocabulary::ProviderCommand command;
  try {
    command = prepared.provider->continue_session(prepared.context, prompt);
  } catch (const vocabulary::ProviderError& error) {
    report_and_throw(prepared.context, options, prepared.events_file,
                     "failed to build " + prepared.provider->name() + " send command: " + error.what(),
                     Operation::Send);
  }
  // An unknown multiplexer is refused before any event is written.
  multiplexer::parse_kind(options.multiplexer);
  std::optional<std::string> input = prepared.provider->send_tmux_input(prepared.context, prompt);
  return run_in_terminal(options, Operation::Send, prepared, std::move(command), std::move(input));
}

}  // namespace zorvane::agent
