/*
 * Handlers for daemon status, runtime listing, terminal creation, agent launch and agent commands.
 * Each works on the runtime table in the shared state and runs blocking work (spawning shells,
 * finding and launching workers, sending commands) on the blocking executor. Creation and launch
 * enter the table first and then await the catalogue save. A failed first save, or a cancelled
 * launch, removes the entry again and stops a terminal or worker already started. Depending on the
 * step, a failure becomes an error answer, an error followed by closing, or an ended connection.
 */
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon/server/diagnostics.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/stop_handlers.hpp"
#include "daemon/server/version.hpp"
#include "daemon/terminal/runtime.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace zorvane::daemon::server {

namespace {

namespace error_code = daemon_api::protocol::error_code;

constexpr std::string_view kUnknownOrigin = "originating terminal is not registered with this daemon";

// The terminal a launch says it came from: the named one, else the terminal whose foreground
// process group holds the given process, else none.
async::Task<std::optional<std::string>> origin_candidate(const SharedState& state,
                                                         const daemon_api::protocol::LaunchAgentRequest& request) {
  // An explicit terminal id is taken as given; handle_launch_agent checks that it names a
  // registered terminal.
  if (request.origin_terminal_id) co_return *request.origin_terminal_id;
  if (!request.origin_process_id) co_return std::nullopt;
  const auto pid = static_cast<pid_t>(*request.origin_process_id);
  // pid_t is signed: ids past its range name no process (and would address groups).
  if (pid <= 0) co_return std::nullopt;
  const TerminalMap terminals = co_await state->runtimes.terminals();
  // The first terminal found whose foreground process group holds the pid is the origin.
  for (const auto& [id, terminal] : terminals) {
    if (terminal->is_foreground_process(pid)) co_return id;
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<HandlerResult> handle_status(SharedState state) {
  daemon_api::protocol::StatusResponse status;
  status.runtime_count = co_await state->runtimes.count();
  {
    // The read guard lives only for this block; the answer carries a copy of the control status.
    auto control = co_await state->control_status.read();
    status.control = *control;
  }
  status.daemon_id = state->daemon_id;
  status.daemon_version = std::string(kDaemonVersion);
  // The pid of this daemon process, narrowed to the protocol's unsigned field.
  status.pid = static_cast<std::uint32_t>(::getpid());
  co_return daemon_api::protocol::ResponseBody{std::move(status)};
}

async::Task<HandlerResult> handle_list_runtimes(SharedState state) {
  try {
    // Agent runtimes whose worker has ended are retired before listing; a failed save is reported
    // and ends the connection instead of answering.
    co_await refresh_runtime_status(state);
  } catch (const util::Error& error) {
    report_failure(std::string("failed to save runtime status: ") + error.what());
    co_return EndConnection{error.what()};
  }
  daemon_api::protocol::ListRuntimesResponse answer;
  answer.runtimes = co_await state->runtimes.snapshot();
  co_return daemon_api::protocol::ResponseBody{std::move(answer)};
}

async::Task<HandlerResult> handle_create_terminal(SharedState state,
                                                  daemon_api::protocol::CreateTerminalRequest request) {
  // Entered only once it runs, so nobody sees it starting; the id is new, so nothing else can
  // claim it meanwhile.
  daemon_api::protocol::RuntimeDescriptor descriptor =
      catalog::new_runtime(vocabulary::RuntimeKind::Terminal, request.title.value_or("Terminal"), request.cwd);
  std::shared_ptr<terminal::TerminalRuntime> terminal;
  try {
    const async::asio::any_io_executor loop = co_await async::asio::this_coro::executor;
    auto start = [id = descriptor.runtime_id, request, events = state->terminal_events, loop] {
      return terminal::TerminalRuntime::spawn(id, std::filesystem::path(request.cwd), request.command, request.rows,
                                              request.cols, events, loop);
    };
    // Spawning blocks, so it runs on the pool; the terminal is given the event sink and this
    // coroutine's executor captured above.
    terminal = co_await async::run_blocking(state->blocking, std::move(start));
  } catch (const util::Error& error) {
    co_return ErrorThenClose{std::string(error_code::kTerminalStartFailed), error.what()};
  }

  descriptor.state = vocabulary::RuntimeState::Running;
  const RuntimeTable::Saves saves = co_await state->runtimes.insert_terminal(descriptor, terminal);
  auto saving = saves.reported();
  // insert_terminal hands back the pending save; awaiting it through attempt turns a util::Error
  // into a failed Attempt instead of an exception.
  const async::Attempt<void> saved = co_await async::attempt<util::Error>(std::move(saving));
  if (!saved) {
    // Not in the file, so no later daemon would know it (nor stop it): end it rather than leave
    // it running.
    [[maybe_unused]] const RuntimeTable::Removed removed = co_await state->runtimes.remove(descriptor.runtime_id);
    co_await stop_terminal(state, std::move(terminal));
    co_return EndConnection{saved.failure()};
  }
  co_return daemon_api::protocol::ResponseBody{daemon_api::protocol::CreateTerminalResponse{std::move(descriptor)}};
}

namespace {

// Runs a blocking lifecycle step on the pool; its util::Error text, or what escaped the pool task.
template <class F>
async::Task<async::Attempt<std::invoke_result_t<F&>>> on_pool(const SharedState& state, F step) {
  using R = std::invoke_result_t<F&>;
  // A void step gets a bare success, and any other step has its result wrapped. Only util::Error
  // is caught here, so anything else thrown on the pool reaches the caller, which
  // handle_launch_agent catches itself.
  try {
    if constexpr (std::is_void_v<R>) {
      co_await async::run_blocking(state->blocking, std::move(step));
      co_return async::Attempt<void>::succeeded();
    } else {
      co_return async::Attempt<R>::succeeded(co_await async::run_blocking(state->blocking, std::move(step)));
    }
  } catch (const util::Error& error) {
    co_return async::Attempt<R>::failed(error.what());
  }
}

// The descriptor a started session gets: the origin terminal's, showing the agent at work, or an
// agent runtime of its own.
daemon_api::protocol::RuntimeDescriptor agent_descriptor(const agent_runtime::AgentRuntimeSpec& spec,
                                                         const std::string& title) {
  // runtime_id is the session id, so one id keys the launch mark, the registry entry and this
  // descriptor.
  daemon_api::protocol::RuntimeDescriptor descriptor;
  descriptor.runtime_id = spec.session_id;
  descriptor.kind = vocabulary::RuntimeKind::Agent;
  descriptor.state = vocabulary::RuntimeState::Running;
  descriptor.title = title;
  descriptor.cwd = spec.workspace_dir.string();
  descriptor.agent = daemon_api::protocol::RuntimeAgent{spec.provider, spec.session_id};
  return descriptor;
}

}  // namespace

async::Task<HandlerResult> handle_launch_agent(SharedState state, daemon_api::protocol::LaunchAgentRequest request) {
  const std::optional<std::string> origin = co_await origin_candidate(state, request);
  // An origin that is not a terminal in the table is rejected before the spec is decoded or
  // anything is started.
  if (origin && !co_await state->runtimes.is_terminal(*origin)) {
    co_return ErrorThenClose{std::string(error_code::kInvalidOriginTerminal), std::string(kUnknownOrigin)};
  }
  agent_runtime::AgentRuntimeSpec spec;
  try {
    spec = json::decode_value<agent_runtime::AgentRuntimeSpec>(request.spec);
  } catch (const json::DecodeError& error) {
    co_return EndConnection{std::string("invalid agent launch: ") + error.what()};
  }
  // The session outlives whoever asked for it.
  spec.owner.reset();
  // Kept apart from spec for the withdrawal and stop paths below.
  const std::string session_id = spec.session_id;
  const std::filesystem::path agent_dir = spec.agent_dir;

  auto find_executable = [] { return agent_runtime::lifecycle::same_process_worker_executable(); };
  // Looking up the worker executable may block, so it runs on the pool too; its failure ends the
  // connection before any table entry exists.
  auto executable = co_await on_pool(state, std::move(find_executable));
  if (!executable) co_return EndConnection{executable.failure()};

  // The launch mark and registry entry exist before the worker starts; the returned flag is handed
  // to launch_worker and read again once it returns.
  const std::shared_ptr<std::atomic<bool>> stop = co_await state->runtimes.begin_launch(session_id);
  const RuntimeTable::Saves registered = co_await state->runtimes.register_agent(session_id, agent_dir);
  // The housekeeping counter goes up by one for each registered agent, before the save is known to
  // have worked.
  state->housekeeping_work.modify([](std::uint64_t& added) { ++added; });
  auto saving = registered.reported();
  const async::Attempt<void> saved = co_await async::attempt<util::Error>(std::move(saving));
  if (!saved) {
    // Withdrawn, so that no entry names a session nobody started.
    co_await state->runtimes.end_launch(session_id);
    [[maybe_unused]] const RuntimeTable::Removed removed = co_await state->runtimes.remove(session_id);
    co_return EndConnection{saved.failure()};
  }

  // The executable found above is run with kWorkerRole as its only argument.
  const agent_runtime::lifecycle::WorkerLaunchCommand command{*executable,
                                                              {std::string(agent_runtime::lifecycle::kWorkerRole)}};
  auto launch = [command, spec, stop] {
    return agent_runtime::lifecycle::launch_worker(command, spec, *stop, [](std::string_view) {});
  };
  // Filled inside the try so that exceptions other than util::Error from the pool can be caught on
  // their own.
  std::optional<async::Attempt<agent_runtime::lifecycle::StructuredSession>> launched;
  try {
    launched.emplace(co_await on_pool(state, std::move(launch)));
  } catch (const std::exception& error) {
    // What escaped the pool task: the standard library's errors included.
    co_return EndConnection{std::string("agent launch task failed: ") + error.what()};
  }
  // The launch is over either way, so the launching mark goes before the result is checked.
  co_await state->runtimes.end_launch(session_id);
  // A failed launch removes the registered entry and waits for that save to be reported before
  // answering with the launch error.
  if (!*launched) {
    [[maybe_unused]] const RuntimeTable::Removed removed = co_await state->runtimes.remove(session_id);
    co_await removed.saves.reported();
    co_return ErrorThenClose{std::string(error_code::kAgentStartFailed), launched->failure()};
  }

  daemon_api::protocol::RuntimeDescriptor descriptor = agent_descriptor(spec, request.title);
  RuntimeTable::Saves entered;
  // With an origin, the terminal's own descriptor gets the agent link and Working activity and is
  // what the client receives; the agent descriptor built above is dropped.
  if (origin) {
    std::function<bool(daemon_api::protocol::RuntimeDescriptor&)> link =
        [&spec](daemon_api::protocol::RuntimeDescriptor& terminal) {
          terminal.agent = daemon_api::protocol::RuntimeAgent{spec.provider, spec.session_id};
          terminal.terminal_activity = vocabulary::TerminalActivity::Working;
          return true;
        };
    // The message below treats a missing update or descriptor as the terminal having vanished; the
    // descriptor is read after the change, so the answer shows the link.
    std::optional<RuntimeTable::Saves> updated = co_await state->runtimes.update(*origin, std::move(link));
    std::optional<daemon_api::protocol::RuntimeDescriptor> terminal = co_await state->runtimes.descriptor(*origin);
    if (!updated || !terminal) co_return EndConnection{"originating terminal disappeared during agent launch"};
    entered = std::move(*updated);
    descriptor = std::move(*terminal);
  } else {
    // Without an origin the session becomes a runtime of kind Agent of its own.
    entered = co_await state->runtimes.insert(descriptor);
  }

  // A stop that came while the launch was returning found the flag or took the registry entry
  // without stopping anything: no worker may live on outside the registry.
  if (stop->load() || !co_await state->runtimes.agent_dir(session_id)) {
    // The worker is stopped through its agent directory within kStopGrace; the result is ignored
    // because the answer is the cancellation either way.
    auto stop_worker = [agent_dir] { return agent_runtime::lifecycle::stop_worker(agent_dir, kStopGrace); };
    [[maybe_unused]] const auto stopped = co_await on_pool(state, std::move(stop_worker));
    [[maybe_unused]] const RuntimeTable::Removed removed = co_await state->runtimes.remove(session_id);
    co_await removed.saves.reported();
    co_return ErrorThenClose{std::string(error_code::kAgentStartFailed),
                             std::string(agent_runtime::lifecycle::kStartCancelled)};
  }
  // Only now is the entry's save awaited; a write failure ends the connection without removing the
  // entry.
  auto entering = entered.reported();
  const async::Attempt<void> written = co_await async::attempt<util::Error>(std::move(entering));
  if (!written) co_return EndConnection{written.failure()};
  co_return daemon_api::protocol::ResponseBody{daemon_api::protocol::LaunchAgentResponse{{std::move(descriptor)}}};
}

async::Task<HandlerResult> handle_agent_command(SharedState state, daemon_api::protocol::AgentCommandRequest request) {
  // Only ids with an entry in the agent registry accept commands.
  const std::optional<std::filesystem::path> agent_dir = co_await state->runtimes.agent_dir(request.runtime_id);
  if (!agent_dir) {
    co_return ErrorAnswer{std::string(error_code::kAgentNotFound),
                          "agent runtime " + request.runtime_id + " is not active"};
  }
  agent_runtime::RuntimeCommand command;
  try {
    // A malformed command gets an error answer, while a malformed launch spec ends the connection.
    command = json::decode_value<agent_runtime::RuntimeCommand>(request.command);
  } catch (const json::DecodeError& error) {
    co_return ErrorAnswer{std::string(error_code::kAgentCommandFailed), error.what()};
  }
  // The command is sent through the worker's agent directory on the pool; a util::Error from
  // sending is answered with the command-failed code.
  auto send = [dir = *agent_dir, command] { agent_runtime::lifecycle::send_command(dir, command); };
  const async::Attempt<void> sent = co_await on_pool(state, std::move(send));
  if (!sent) co_return ErrorAnswer{std::string(error_code::kAgentCommandFailed), sent.failure()};
  co_return daemon_api::protocol::ResponseBody{daemon_api::protocol::answer::AgentCommand{}};
}

}  // namespace zorvane::daemon::server
