/*
 * Stops a terminal agent. stop_agent resolves the provider program, builds an AgentContext from
 * the options and reads runtime/active.json to choose a terminal. The recorded terminal is used
 * only when terminal_runs_agent confirms that it runs this agent's own start.sh or send.sh; with
 * no record, the planned terminal from the options is used. Between a "stopping" and a "stopped"
 * event it ends that terminal with a grace period, stops the workspace recorder, collects
 * transcripts, prunes the artifacts a start makes again and deletes active.json, in that order.
 * Most failures go through a lambda that appends a "failed" report before throwing.
 */
#include "agent/stop.hpp"

#include "agent/active_agent.hpp"
#include "agent/names.hpp"
#include "agent/prepare.hpp"
#include "agent/prune.hpp"
#include "agent/start.hpp"
#include "multiplexer/kind.hpp"
#include "multiplexer/terminal.hpp"
#include "multiplexer/tmux.hpp"
#include "multiplexer/vaskel.hpp"
#include "provider/registry/build_provider.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"
#include "util/shell_quote.hpp"
#include "vocabulary/provider_error.hpp"

#include <algorithm>
#include <system_error>

namespace zorvane::agent {

namespace fs = std::filesystem;

namespace {

// The target fields of a report: the target, its tmux session, and its attach command if asked.
void name_target(OperationReport& report, const std::optional<multiplexer::MultiplexerTarget>& target,
                 bool with_attach) {
  report.terminal = target;
  // Both fields are cleared first, so a report given another target or none keeps no value from
  // before.
  report.tmux_session.reset();
  report.attach_command.reset();
  if (!target) return;
  // Only a tmux target has a session to report; a vaskel target leaves tmux_session empty.
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&*target)) report.tmux_session = tmux->session;
  if (with_attach) report.attach_command = multiplexer::attach_command(*target);
}

OperationReport stop_report(const provider::AgentContext& context, const AgentStopOptions& options,
                            std::string status) {
  OperationReport report;
  report.time = utc_now();
  report.operation = "agent.stop";
  report.status = std::move(status);
  report.agent_name = options.name;
  report.agent_kind = options.provider;
  report.agent_dir = context.paths.runtime_dir.parent_path();
  report.log_file = context.paths.log_file;
  report.events_file = report.agent_dir / "events.jsonl";
  return report;
}

// How tmux shows a pane started with `exec 'file'`: as given, or in double quotes.
bool started_with(const std::string& shown, const fs::path& command_file) {
  // For example, if shell_quote gives '/a/runtime/start.sh', a pane shown as exec
  // '/a/runtime/start.sh' matches, and so does the same text wrapped in double quotes.
  const std::string given = "exec " + util::shell_quote(command_file.string());
  return shown == given || shown == "\"" + given + "\"";
}

}  // namespace

std::optional<multiplexer::MultiplexerTarget> planned_stop_target(const AgentStopOptions& options) {
  // Without a terminal session the request names no terminal, so stopping touches none.
  if (!options.terminal_session) return std::nullopt;
  try {
    return planned_terminal_target(multiplexer::parse_kind(options.multiplexer), *options.terminal_session,
                                   options.terminal_name);
  } catch (const util::Error&) {
    // A word that does not parse names no terminal.
    return std::nullopt;
  }
}

OperationReport stop_failure_report(const provider::AgentContext& context, const AgentStopOptions& options,
                                    const std::string& error) {
  OperationReport report = stop_report(context, options, "failed");
  // The failure report names the planned target from the options, even when active.json recorded
  // another terminal.
  name_target(report, planned_stop_target(options), true);
  report.error = error;
  return report;
}

bool terminal_runs_agent(const multiplexer::MultiplexerTarget& target, const fs::path& runtime_dir) {
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&target)) {
    const std::optional<std::vector<std::string>> commands = multiplexer::tmux::pane_start_commands(*tmux);
    // A missing or empty pane list is refused here, so std::all_of's true on an empty range is
    // never reached.
    if (!commands || commands->empty()) return false;
    // One pane started by anything else makes the whole target refused, so a record that points at
    // a foreign window stops nothing.
    return std::all_of(commands->begin(), commands->end(), [&](const std::string& shown) {
      return started_with(shown, command_file_for(runtime_dir, Operation::Start)) ||
             started_with(shown, command_file_for(runtime_dir, Operation::Send));
    });
  }
  const auto& vaskel = std::get<multiplexer::VaskelTarget>(target);
  // Without a recorded pane id there is nothing to compare against vaskel's answer.
  if (!vaskel.pane_id || vaskel.pane_id->empty()) return false;
  try {
    // Vaskel is asked for this agent's current pane; any error, such as the agent being gone,
    // counts as not running it.
    const multiplexer::MultiplexerTarget reported =
        multiplexer::vaskel::agent_target(vaskel.session, vaskel.agent_name);
    const auto& found = std::get<multiplexer::VaskelTarget>(reported);
    return found.pane_id == vaskel.pane_id;
  } catch (const util::Error&) {
    return false;
  }
}

void prune_recreateable_artifacts(const provider::AgentContext& context, const AgentStopOptions& options,
                                  const std::string& provider_name, const fs::path& events_file) {
  const fs::path& workspace = context.paths.workspace_dir;
  const fs::path& runtime = context.paths.runtime_dir;
  const fs::path agent_dir = runtime.parent_path();
  std::vector<fs::path> paths;
  for (std::string_view name : kReconstructableWorkspaceNames) paths.push_back(workspace / name);
  paths.insert(paths.end(), {runtime / "python", runtime / "npm-home", runtime / "npm-cache",
                             agent_dir / "sandbox-home" / ".local" / "share" / "claude" / "versions"});
  bool removed = false;
  for (const fs::path& path : paths) {
    try {
      // The agent can write below its directory: a link there is removed, never followed.
      removed = util::remove_tree_within(agent_dir, path) || removed;
    } catch (const util::IoError& error) {
      // The first failure ends the loop, so later paths are left in place.
      throw util::Error("failed to prune recreateable agent artifact '" + path.string() + "': " + error.what());
    }
  }
  // Nothing existed to remove, so repeated stops add no cleanup lines.
  if (!removed) return;
  OperationReport report = stop_report(context, options, "pruned_recreateable_artifacts");
  // The report starts as a stop report and is then renamed; its kind is the provider's own name
  // rather than the requested word.
  report.operation = "agent.cleanup";
  report.agent_kind = provider_name;
  report.events_file = events_file;
  name_target(report, planned_stop_target(options), false);
  try {
    append_operation_report(events_file, report);
  } catch (const util::IoError& error) {
    throw util::Error("failed to write cleanup event " + events_file.string() + ": " + error.what());
  }
}

StoppedAgent stop_agent(const AgentStopOptions& options) {
  const fs::path agent_dir = absolutize_path(options.dir);
  const fs::path runtime_dir = agent_dir / "runtime";
  const fs::path program = resolve_agent_provider_binary(runtime_dir, options.provider, options.binary, std::nullopt);
  const std::unique_ptr<provider::AgentProvider> provider =
      provider::build_provider(options.provider, program.string(), options.bare);

  provider::AgentContext context;
  context.paths = agent_paths(agent_dir, agent_dir / "workspace");
  context.settings.model = options.model;
  context.settings.permission_mode = options.permission_mode;
  // Stopping sends no prompt; these settings only fill the context handed to the provider.
  context.settings.initial_prompt = "Begin";
  context.settings.lifecycle_prompt = std::string(kLifecyclePrompt);
  context.settings.auto_continue_prompt = options.auto_continue_prompt;
  context.settings.extra_args = options.extra_args;
  context.settings.extra_env = options.env;
  context.settings.sandboxed = options.sandbox;
  const fs::path events_file = agent_dir / "events.jsonl";
  // Appends a "failed" report (best effort) and always throws, so code after a call to fail never
  // runs with a half-read state such as an empty `active`.
  auto fail = [&](const std::string& error) {
    try {
      append_operation_report(events_file, stop_failure_report(context, options, error));
    } catch (const util::IoError&) {
      // The error itself is what the caller learns.
    }
    throw util::Error(error);
  };

  try {
    context.paths.create_dirs();
  } catch (const vocabulary::ProviderError& error) {
    fail(std::string("failed to prepare agent paths: ") + error.what());
  }
  std::optional<ActiveAgent> active;
  try {
    active = read_active_agent(runtime_dir);
  } catch (const util::Error& error) {
    fail("failed to read active agent state " + active_agent_file(runtime_dir).string() + ": " + error.what());
  }
  std::optional<multiplexer::MultiplexerTarget> target;
  // There are three cases. With no active.json, the planned target is used. With a record whose
  // terminal runs this agent, that terminal is used. With a record that fails the check, no
  // terminal is stopped, but cleanup still runs. The options' terminal session matters only in the
  // first case.
  if (!active) {
    target = planned_stop_target(options);
  } else if (terminal_runs_agent(active->target, runtime_dir)) {
    target = active->target;
  }

  OperationReport report = stop_report(context, options, "stopping");
  report.agent_kind = provider->name();
  name_target(report, target, true);
  if (active) report.command_file = active->command_file;
  // "stopping" is written before any terminal is touched.
  record_operation(events_file, report);

  if (target) {
    try {
      // The grace period is options.grace, which defaults to 10 seconds.
      multiplexer::stop_with_grace(*target, options.grace);
    } catch (const util::Error& error) {
      fail(error.what());
    }
  }
  stop_workspace_for_agent(agent_dir);
  try {
    provider->collect_transcripts(context);
  } catch (const vocabulary::ProviderError& error) {
    fail("failed to collect " + provider->name() + " transcript: " + error.what());
  }
  // This throws its own util::Error without going through fail, so no "failed" report is written
  // for it.
  prune_recreateable_artifacts(context, options, provider->name(), events_file);
  std::error_code ignored;
  // A failed removal, including a missing file, is ignored.
  fs::remove(active_agent_file(runtime_dir), ignored);

  // The copy keeps the stopping report's target and kind; it gets a new time, and its attach
  // command is dropped because nothing remains to attach to.
  OperationReport stopped = report;
  stopped.time = utc_now();
  stopped.status = "stopped";
  stopped.attach_command.reset();
  record_operation(events_file, stopped);

  StoppedAgent result;
  result.name = options.name;
  result.agent_dir = agent_dir;
  result.events_file = events_file;
  result.log_file = context.paths.log_file;
  // Empty for a vaskel target or when no terminal was stopped.
  result.tmux_session = report.tmux_session;
  result.target = target;
  result.provider = provider->name();
  return result;
}

}  // namespace zorvane::agent
