#include "scripting/agent_run.hpp"

#include "agent/start.hpp"
#include "agent/stop.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "multiplexer/terminal.hpp"
#include "run/agent_dir.hpp"
#include "run/store.hpp"
#include "scripting/daemon_route.hpp"
#include "scripting/grace.hpp"
#include "scripting/structured_session.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "world_lifecycle/world_run.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace zorvane::scripting {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace {

// What an operation starts from: the agent's environment, run file and sandbox settings.
struct Operation {
  Pairs env;
  std::optional<fs::path> run_file;
  world::SandboxConfig sandbox;
};

Operation prepare_operation(const Agent& agent, Pairs call_env) {
  require_agent_dir(agent.dir);
  Operation operation;
  operation.env = agent_operation_env(agent, std::move(call_env));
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
  if (!agent.sandbox || daemon_api::client::agent_control_configured()) return {};
  AgentControl control;
  control.env = {
      {std::string(agent_control::proxy::kSocketVariable), std::string(agent_control::proxy::kSandboxSocket)},
      {std::string(agent_control::proxy::kTokenFileVariable), std::string(agent_control::proxy::kSandboxTokenFile)}};
  AgentControlSlot& slot = agent.cells->agent_control;
  std::lock_guard lock(slot.mutex);
  if (slot.proxy) return control;
  auto config = agent_control::proxy::AgentControlConfig::for_agent_dir(daemon_api::paths::DaemonPaths::discover(),
                                                                        agent.dir, agent.workspace());
  if (agent.binary) config.provider_binaries.emplace_back(agent.provider, *agent.binary);
  config.cli_executable = daemon_api::client::find_zorvane_executable();
  config.sandbox = operation.sandbox;
  config.run_file = operation.run_file;
  slot.proxy.emplace(agent_control::proxy::start_agent_control_proxy(std::move(config)));
  control.started = true;
  return control;
}

// Shuts the agent's proxy down (its nested agents, environments and runs with it) and removes its
// files. Never fails.
void stop_agent_control(const Agent& agent) noexcept {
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
  if (daemon_api::client::agent_control_configured() || !run_file) return;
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
  agent::AgentStartOptions options = start_options(agent, operation.env, operation.run_file, operation.sandbox);
  options.multiplexer = agent.runtime;
  options.terminal_session = placement.session;
  options.terminal_name = placement.name;
  options.run_name = placement.workspace;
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
  try {
    multiplexer::stop_with_grace(target, std::chrono::milliseconds(0));
  } catch (const util::Error&) {
    // Closing is best effort; the registration's failure is what the caller reports.
  }
}

// A session's launch on a thread of its own, which outlives an interrupted start: the launch may
// sit in the provider's version probe or the daemon's answer for seconds, and Ctrl+C must not wait
// for them. Whoever comes second (the launch finishing, or the start giving up) cleans up.
struct SessionLaunch {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::optional<StartedSession> session;
  std::exception_ptr failure;
};

// Stops whatever an abandoned launch left: the daemon's runtime and the agent directory's worker.
void stop_abandoned_launch(const std::filesystem::path& agent_dir, const std::string& session_id) noexcept {
  (void)request_runtime_stop(session_id);
  try {
    structured_stop(agent_dir, std::chrono::milliseconds(0));
  } catch (const util::Error&) {
    // Nothing was left to end.
  }
}

// The session's start, with `give_up` asked every 100 ms: when it throws, the daemon is told to
// give up the launch and the exception goes on at once; the session is stopped if it starts
// anyway, by the launch's thread when it ends.
StartedSession start_session_interruptibly(const Agent& agent, const std::string& initial_prompt,
                                           const std::string& system_prompt, const Operation& operation,
                                           const GiveUpCheck& give_up) {
  const std::string session_id = util::new_uuid();
  auto launch = std::make_shared<SessionLaunch>();
  // Copies: the thread may run on after this call and its Agent are gone.
  std::thread([launch, agent, initial_prompt, system_prompt, env = operation.env, sandbox = operation.sandbox,
               session_id] {
    std::optional<StartedSession> session;
    std::exception_ptr failure;
    try {
      session = start_structured_session(agent, initial_prompt, system_prompt, env, sandbox, session_id);
    } catch (...) {
      failure = std::current_exception();
    }
    bool abandoned = false;
    {
      std::lock_guard lock(launch->mutex);
      launch->done = true;
      launch->session = std::move(session);
      launch->failure = failure;
      abandoned = launch->abandoned;
    }
    launch->finished.notify_all();
    if (abandoned) stop_abandoned_launch(agent.dir, session_id);
  }).detach();
  constexpr std::chrono::milliseconds kSlice{100};
  const auto launched = [&] {
    std::unique_lock lock(launch->mutex);
    return launch->finished.wait_for(lock, kSlice, [&] { return launch->done; });
  };
  while (!launched()) {
    try {
      give_up();
    } catch (...) {
      // Given up (Ctrl+C). A launch still running hears the daemon's refusal, or is stopped by its
      // thread when it ends.
      bool done = false;
      {
        std::lock_guard lock(launch->mutex);
        launch->abandoned = true;
        done = launch->done;
      }
      if (done) {
        stop_abandoned_launch(agent.dir, session_id);
      } else {
        (void)request_runtime_stop(session_id);
      }
      throw;
    }
  }
  std::lock_guard lock(launch->mutex);
  if (launch->failure) std::rethrow_exception(launch->failure);
  return *launch->session;
}

AgentStartResult start_structured(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                                  const Operation& operation, const GiveUpCheck& give_up) {
  if (agent.provider != "claude") {
    throw util::Error("Zorvane structured sessions do not yet support " + agent.provider);
  }
  const StartedSession session = start_session_interruptibly(agent, initial_prompt, system_prompt, operation, give_up);
  auto stop_session = [&] {
    try {
      structured_stop(session.agent_dir, std::chrono::milliseconds(0), session.session_id);
    } catch (const util::Error&) {
      // The caller reports the failure that made this stop.
    }
  };
  try {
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
  return structured_start_result(session, agent);
}

AgentStartResult start_terminal(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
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
  return terminal_result(started);
}

AgentStartResult send_prompt(Agent& agent, const std::string& prompt, const Operation& operation) {
  AgentStartResult result;
  if (agent.runtime == "zorvane") {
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
  return result;
}

}  // namespace

AgentStartResult start_agent_run(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                                 Pairs call_env, const GiveUpCheck& give_up) {
  Operation operation = prepare_operation(agent, std::move(call_env));
  const AgentControl control = ensure_agent_control(agent, operation);
  operation.env.insert(operation.env.end(), control.env.begin(), control.env.end());
  return undoing_agent_control(agent, control, [&] {
    if (agent.runtime == "zorvane") return start_structured(agent, initial_prompt, system_prompt, operation, give_up);
    return start_terminal(agent, initial_prompt, system_prompt, operation);
  });
}

AgentStartResult send_agent_prompt(Agent& agent, const std::string& prompt, Pairs call_env) {
  Operation operation = prepare_operation(agent, std::move(call_env));
  const AgentControl control = ensure_agent_control(agent, operation);
  operation.env.insert(operation.env.end(), control.env.begin(), control.env.end());
  return undoing_agent_control(agent, control, [&] { return send_prompt(agent, prompt, operation); });
}

AgentStopResult stop_agent_run(Agent& agent, std::uint64_t grace_seconds, Pairs call_env) {
  const std::chrono::milliseconds grace = grace_period(grace_seconds);
  const Operation operation = prepare_operation(agent, std::move(call_env));
  AgentStopResult result;
  // The proxy goes whatever the stop did: the agent is not to be served any longer.
  try {
    if (agent.runtime == "zorvane") {
      const bool stopped = structured_stop(agent.dir, grace, agent.cells->launched_session.get());
      agent.cells->launched_session.set(std::nullopt);
      if (stopped) result.runtime = "zorvane";
      result.agent_dir = agent.dir;
      result.events_file = agent.dir / "runtime" / "live-events.jsonl";
      result.log_file = agent.dir / "logs" / "session-worker.log";
    } else {
      const Placement placement = terminal_placement(agent);
      agent::AgentStopOptions options = stop_options(agent, operation.env);
      options.terminal_session = placement.session;
      options.terminal_name = placement.name;
      options.grace = std::chrono::seconds(grace_seconds);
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
  return result;
}

}  // namespace zorvane::scripting
