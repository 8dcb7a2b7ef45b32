// Agent.start, Agent.send and Agent.stop: a structured session (runtime "zorvane") or a terminal
// agent (tmux or vaskel), registered with the run it belongs to and recorded in its run.json.
// Each undoes its own earlier steps when a later one fails.

#include "agent.hpp"
#include "agent/start.hpp"
#include "agent/stop.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "binding/entry.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "daemon_requests.hpp"
#include "grace.hpp"
#include "multiplexer/tmux.hpp"
#include "multiplexer/vaskel.hpp"
#include "records.hpp"
#include "run/agent_dir.hpp"
#include "run/store.hpp"
#include "structured.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "world_lifecycle/world_run.hpp"

#include <future>

namespace zorvane::python {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace {

// What an operation starts from: the agent's environment, run file and sandbox settings.
struct Operation {
  Pairs env;
  std::optional<fs::path> run_file;
  SandboxSettings sandbox;
};

Operation prepare_operation(const Agent& agent, PyObject* env) {
  require_agent_dir(agent.dir);
  Operation operation;
  operation.env = agent_operation_env(agent, env ? binding::string_pairs_from_dict(env) : Pairs{});
  operation.run_file = agent.cells->run_file.get();
  operation.sandbox = agent.cells->sandbox_config.get();
  return operation;
}

// What a sandboxed agent's environment gains from its agent control proxy, and whether this call
// started the proxy (only that call stops it again when its operation fails).
struct AgentControl {
  Pairs env;
  bool started = false;
};

// A sandboxed agent reaches the daemon only through an agent control proxy of its own, started
// here once and kept until the agent stops. Inside a sandbox the outer proxy serves it (any
// value of the socket variable counts), and an agent outside a sandbox needs none.
AgentControl ensure_agent_control(const Agent& agent, const Operation& operation) {
  if (!agent.sandbox || std::getenv(agent_control::proxy::kSocketVariable.data()) != nullptr) return {};
  AgentControl control;
  control.env = {
      {std::string(agent_control::proxy::kSocketVariable), std::string(agent_control::proxy::kSandboxSocket)},
      {std::string(agent_control::proxy::kTokenFileVariable), std::string(agent_control::proxy::kSandboxTokenFile)}};
  // The slot's mutex is taken and let go with the interpreter lock released, so a thread waiting
  // for it never holds the interpreter lock the holder needs back.
  binding::ReleasedLock released;
  AgentControlSlot& slot = agent.cells->agent_control;
  std::lock_guard lock(slot.mutex);
  if (slot.proxy) return control;
  agent_control::proxy::AgentControlConfig config(daemon_api::paths::DaemonPaths::discover());
  if (agent.binary) config.provider_binaries.emplace_back(agent.provider, *agent.binary);
  config.token_file =
      agent.runtime_dir() / agent_control::proxy::kSandboxTokenFile.substr(std::string_view("/runtime/").size());
  config.cli_executable = daemon_api::client::find_zorvane_executable();
  config.controlled_workspace = agent.workspace();
  config.runtime_dir = agent.runtime_dir();
  config.sandbox_home = agent.dir / "sandbox-home";
  config.children_dir = agent.dir / "children";
  config.sandbox.deps_root = operation.sandbox.deps_root;
  config.sandbox.enable_weaker_nested_sandbox = operation.sandbox.enable_weaker_nested_sandbox;
  config.sandbox.add_deps_lib_to_library_path = operation.sandbox.add_deps_lib_to_library_path;
  config.run_file = operation.run_file;
  slot.proxy.emplace(agent_control::proxy::start_agent_control_proxy(std::move(config)));
  control.started = true;
  return control;
}

// Shuts the agent's proxy down (its nested agents, environments and runs with it) and removes its
// files. Never fails.
void stop_agent_control(const Agent& agent) noexcept {
  binding::ReleasedLock released;
  AgentControlSlot& slot = agent.cells->agent_control;
  std::lock_guard lock(slot.mutex);
  slot.proxy.reset();
}

// Runs `operation`; when it fails, a proxy that `control` started for it is stopped again.
template <class Operation>
auto undoing_agent_control(const Agent& agent, const AgentControl& control, Operation operation) {
  try {
    return operation();
  } catch (...) {
    if (control.started) stop_agent_control(agent);
    throw;
  }
}

// Registers the run the agent belongs to with the daemon under `target`; remembers it when this
// call made the registration. Inside a sandbox that is the proxy's business.
void register_agent_in_run(const Agent& agent, const std::optional<fs::path>& run_file, protocol::RunTarget target) {
  if (through_agent_control() || !run_file) return;
  const run::ZorvaneRun run = run::load(*run_file);
  daemon_api::client::DaemonClientRegistrar registrar;
  if (daemon_api::client::register_run_if_absent(registrar, run.id, *run_file, std::move(target), std::nullopt)) {
    agent.cells->run_registration.set(*run_file);
  }
}

// Takes back the registration this agent made for the run, if it made one.
void unregister_agent_from_run(const Agent& agent, const fs::path& run_file) {
  const std::optional<fs::path> registered = agent.cells->run_registration.get();
  if (!registered ||
      (*registered != run_file && !agent_runtime::lifecycle::same_path_components(*registered, run_file))) {
    return;
  }
  agent.cells->run_registration.set(std::nullopt);
  const run::ZorvaneRun run = run::load(run_file);
  daemon_api::client::DaemonClientRegistrar registrar;
  daemon_api::client::unregister_run(registrar, run.id, run_file);
}

void record_in_run(const Agent& agent, const std::optional<fs::path>& run_file) {
  if (!run_file) return;
  run::refresh_agent_from_dir_with_workspace(
      *run_file, agent.dir, agent.workspace(),
      run::RunAgentFields{agent.effective_run_name(), agent.name, agent.effective_run_name(), agent.provider,
                          agent.model});
}

// The terminal an agent runs in: beside the world's when connected to one, else its own.
struct Placement {
  std::optional<std::string> session;
  std::optional<std::string> name;
  std::optional<std::string> workspace;
};

Placement terminal_placement(const Agent& agent) {
  const std::optional<MultiplexerPlacement> placement = agent.cells->multiplexer_placement.get();
  if (!placement) return {agent.terminal_session, agent.terminal_name, std::nullopt};
  return {placement->session, placement->terminal_name ? placement->terminal_name : agent.terminal_name,
          placement->workspace};
}

agent::AgentStartOptions terminal_options(const Agent& agent, const Operation& operation) {
  const Placement placement = terminal_placement(agent);
  agent::AgentStartOptions options;
  options.provider = agent.provider;
  options.name = agent.effective_run_name();
  if (agent.binary) options.binary = agent.binary->string();
  options.version = agent.version;
  options.install = agent.install;
  options.dir = agent.dir;
  options.workspace_dir = agent.workspace_dir;
  options.model = agent.model;
  options.permission_mode = agent.permission_mode;
  options.auto_continue_prompt = agent.auto_continue_prompt;
  options.multiplexer = agent.runtime;
  options.terminal_session = placement.session;
  options.terminal_name = placement.name;
  options.run_name = placement.workspace;
  options.env = operation.env;
  options.run_file = operation.run_file;
  options.extra_args = agent.extra_args;
  options.sandbox_settings.deps_root = operation.sandbox.deps_root;
  options.sandbox_settings.enable_weaker_nested_sandbox = operation.sandbox.enable_weaker_nested_sandbox;
  options.sandbox_settings.add_deps_lib_to_library_path = operation.sandbox.add_deps_lib_to_library_path;
  options.sandbox = agent.sandbox;
  options.bare = agent.bare;
  options.claude_native_sandbox = agent.claude_native_sandbox;
  return options;
}

AgentStartResult terminal_result(const agent::StartedAgent& started) {
  AgentStartResult result;
  result.runtime = std::string(multiplexer::kind_name(started.multiplexer));
  result.terminal_session = started.terminal_session;
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&started.terminal.target)) {
    result.terminal_name = tmux->window;
    result.terminal_pane_id = tmux->pane_id;
  } else {
    const auto& vaskel = std::get<multiplexer::VaskelTarget>(started.terminal.target);
    result.terminal_name = vaskel.agent_name;
    result.terminal_pane_id = vaskel.pane_id;
  }
  result.tmux_session = started.tmux_session;  // "" for vaskel
  result.tmux_window = started.tmux_window;
  result.tmux_pane_id = started.tmux_pane_id;
  result.agent_dir = started.agent_dir;
  result.command_file = started.command_file;
  result.events_file = started.events_file;
  result.attach_command = started.attach_command;
  return result;
}

void close_terminal(const multiplexer::MultiplexerTarget& target) {
  if (const auto* tmux = std::get_if<multiplexer::TmuxTarget>(&target)) {
    multiplexer::tmux::kill_target(tmux->session, tmux->window);
    return;
  }
  const auto& vaskel = std::get<multiplexer::VaskelTarget>(target);
  if (!vaskel.pane_id) return;
  try {
    multiplexer::vaskel::run(vaskel.session, {"pane", "close", *vaskel.pane_id});
  } catch (const util::Error&) {
    // Closing is best effort; the registration's failure is what the caller reports.
  }
}

// The session's start with the interpreter lock released. Ctrl+C is heard every 100 ms: the
// daemon is told to give up the launch, the session is stopped if it started anyway, and
// KeyboardInterrupt is raised.
StartedSession start_session_interruptibly(const Agent& agent, const std::string& initial_prompt,
                                           const std::string& system_prompt, const Operation& operation) {
  const std::string session_id = util::new_uuid();
  std::future<StartedSession> launch = std::async(std::launch::async, [&] {
    return start_structured_session(agent, initial_prompt, system_prompt, operation.env, operation.sandbox, session_id);
  });
  binding::wait_interruptibly(
      [&](std::chrono::milliseconds slice) { return launch.wait_for(slice) == std::future_status::ready; },
      [&] {
        (void)request_runtime_stop(session_id);
        try {
          launch.get();
        } catch (const std::exception&) {
          // Cancelled, or failed by itself: either way whatever it left is stopped below.
        }
        try {
          structured_stop(agent.dir, std::chrono::milliseconds(0));
        } catch (const util::Error&) {
          // Nothing was left to end.
        }
      });
  return launch.get();
}

PyObject* start_structured(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                           const Operation& operation) {
  if (agent.provider != "claude") {
    throw util::Error("Zorvane structured sessions do not yet support " + agent.provider);
  }
  const StartedSession session = start_session_interruptibly(agent, initial_prompt, system_prompt, operation);
  auto stop_session = [&] {
    binding::ReleasedLock released;
    try {
      structured_stop(session.agent_dir, std::chrono::milliseconds(0), session.session_id);
    } catch (const util::Error&) {
      // The caller reports the failure that made this stop.
    }
  };
  try {
    binding::ReleasedLock released;
    send_structured_prompt(session.agent_dir, initial_prompt);
  } catch (const util::Error&) {
    // A session whose first prompt never arrived would idle on, unowned.
    stop_session();
    throw;
  }
  if (!session.session_id.empty()) {
    try {
      register_agent_in_run(agent, operation.run_file,
                            protocol::RunTarget(protocol::RuntimeTarget{session.session_id}));
    } catch (const util::Error&) {
      stop_session();
      throw;
    }
  }
  agent.cells->launched_session.set(session.session_id);
  record_in_run(agent, operation.run_file);
  return binding::wrap<AgentStartResultClass>(structured_start_result(session, agent));
}

PyObject* start_terminal(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                         const Operation& operation) {
  agent::AgentStartOptions options = terminal_options(agent, operation);
  options.initial_prompt = initial_prompt;
  options.system_prompt = system_prompt;
  const agent::StartedAgent started = agent::start_agent(options);
  try {
    register_agent_in_run(agent, operation.run_file, protocol::RunTarget(started.terminal.target));
  } catch (const util::Error&) {
    close_terminal(started.terminal.target);
    throw;
  }
  record_in_run(agent, operation.run_file);
  return binding::wrap<AgentStartResultClass>(terminal_result(started));
}

PyObject* send_prompt(Agent& agent, const std::string& prompt, const Operation& operation) {
  AgentStartResult result;
  if (agent.runtime == "zorvane") {
    binding::ReleasedLock released;
    std::optional<ActiveWorker> active = read_active_worker(agent.dir);
    StartedSession session;
    if (active) {
      session = StartedSession{active->metadata.session_id, agent.dir, agent.dir / "runtime" / "live-events.jsonl"};
    } else {
      session = start_structured_session(agent, prompt, std::string(world_lifecycle::kWorldAgentSystemPrompt),
                                         operation.env, operation.sandbox, util::new_uuid());
    }
    send_structured_prompt(session.agent_dir, prompt);
    result = structured_start_result(session, agent);
  } else {
    result = terminal_result(agent::send_agent(terminal_options(agent, operation), prompt));
  }
  record_in_run(agent, operation.run_file);
  return binding::wrap<AgentStartResultClass>(std::move(result));
}

}  // namespace

PyObject* agent_start(Agent& agent, const binding::Args& args) {
  const std::string initial_prompt = args.text(0);
  const std::string system_prompt = args.text(1);
  Operation operation = prepare_operation(agent, args.optional_dict(2));
  const AgentControl control = ensure_agent_control(agent, operation);
  operation.env.insert(operation.env.end(), control.env.begin(), control.env.end());
  return undoing_agent_control(agent, control, [&] {
    if (agent.runtime == "zorvane") return start_structured(agent, initial_prompt, system_prompt, operation);
    return start_terminal(agent, initial_prompt, system_prompt, operation);
  });
}

PyObject* agent_send(Agent& agent, const binding::Args& args) {
  const std::string prompt = args.text(0);
  Operation operation = prepare_operation(agent, args.optional_dict(1));
  const AgentControl control = ensure_agent_control(agent, operation);
  operation.env.insert(operation.env.end(), control.env.begin(), control.env.end());
  return undoing_agent_control(agent, control, [&] { return send_prompt(agent, prompt, operation); });
}

PyObject* agent_stop(Agent& agent, const binding::Args& args) {
  const std::uint64_t grace_seconds = args.u64(0, 10);
  const std::chrono::milliseconds grace = grace_period(grace_seconds);
  const Operation operation = prepare_operation(agent, args.optional_dict(1));
  AgentStopResult result;
  // The proxy goes whatever the stop did: the agent is not to be served any longer.
  try {
    if (agent.runtime == "zorvane") {
      bool stopped = false;
      {
        binding::ReleasedLock released;
        stopped = structured_stop(agent.dir, grace, agent.cells->launched_session.get());
      }
      agent.cells->launched_session.set(std::nullopt);
      if (stopped) result.runtime = "zorvane";
      result.agent_dir = agent.dir;
      result.events_file = agent.dir / "runtime" / "live-events.jsonl";
      result.log_file = agent.dir / "logs" / "session-worker.log";
    } else {
      const Placement placement = terminal_placement(agent);
      agent::AgentStopOptions options;
      options.provider = agent.provider;
      options.name = agent.effective_run_name();
      options.dir = agent.dir;
      options.model = agent.model;
      options.permission_mode = agent.permission_mode;
      options.auto_continue_prompt = agent.auto_continue_prompt;
      options.env = operation.env;
      options.extra_args = agent.extra_args;
      if (agent.binary) options.binary = agent.binary->string();
      options.multiplexer = agent.runtime;
      options.terminal_session = placement.session;
      options.terminal_name = placement.name;
      options.grace = std::chrono::seconds(grace_seconds);
      options.sandbox = agent.sandbox;
      options.bare = agent.bare;
      const agent::StoppedAgent stopped = agent::stop_agent(options);
      if (stopped.target) {
        result.runtime = std::string(multiplexer::kind_name(
            std::holds_alternative<multiplexer::TmuxTarget>(*stopped.target) ? multiplexer::MultiplexerKind::Tmux
                                                                             : multiplexer::MultiplexerKind::Vaskel));
        result.terminal_session = std::visit([](const auto& target) { return target.session; }, *stopped.target);
      }
      result.tmux_session = stopped.tmux_session;
      result.agent_dir = stopped.agent_dir;
      result.events_file = stopped.events_file;
      result.log_file = stopped.log_file;
    }
  } catch (...) {
    stop_agent_control(agent);
    throw;
  }
  stop_agent_control(agent);
  if (operation.run_file) {
    unregister_agent_from_run(agent, *operation.run_file);
    record_in_run(agent, operation.run_file);
  }
  return binding::wrap<AgentStopResultClass>(std::move(result));
}

}  // namespace zorvane::python
