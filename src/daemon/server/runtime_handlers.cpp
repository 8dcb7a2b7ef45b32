#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon/protocol/error_code.hpp"
#include "daemon/server/diagnostics.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/stop_handlers.hpp"
#include "daemon/server/version.hpp"
#include "daemon/terminal/runtime.hpp"
#include "util/error.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace zorvane::daemon::server {

namespace {

namespace error_code = protocol::error_code;

constexpr std::string_view kAgentSessionsMissing = "agent sessions are not available in this build";
constexpr std::string_view kUnknownOrigin = "originating terminal is not registered with this daemon";

// The terminal a launch says it came from: the named one, else the terminal whose foreground
// process group holds the given process, else none.
async::Task<std::optional<std::string>> origin_candidate(const SharedState& state,
                                                         const protocol::LaunchAgentRequest& request) {
  if (request.origin_terminal_id) co_return *request.origin_terminal_id;
  if (!request.origin_process_id) co_return std::nullopt;
  const auto pid = static_cast<pid_t>(*request.origin_process_id);
  // pid_t is signed: ids past its range name no process (and would address groups).
  if (pid <= 0) co_return std::nullopt;
  const TerminalMap terminals = co_await state->runtimes.terminals();
  for (const auto& [id, terminal] : terminals) {
    if (terminal->is_foreground_process(pid)) co_return id;
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<HandlerResult> handle_status(SharedState state) {
  protocol::StatusResponse status;
  status.runtime_count = co_await state->runtimes.count();
  {
    auto control = co_await state->control_status.read();
    status.control = *control;
  }
  status.daemon_id = state->daemon_id;
  status.daemon_version = std::string(kDaemonVersion);
  status.pid = static_cast<std::uint32_t>(::getpid());
  co_return protocol::ResponseBody{std::move(status)};
}

async::Task<HandlerResult> handle_list_runtimes(SharedState state) {
  try {
    co_await refresh_runtime_status(state);
  } catch (const util::Error& error) {
    report_failure(std::string("failed to save runtime status: ") + error.what());
    co_return EndConnection{error.what()};
  }
  protocol::ListRuntimesResponse answer;
  answer.runtimes = co_await state->runtimes.snapshot();
  co_return protocol::ResponseBody{std::move(answer)};
}

async::Task<HandlerResult> handle_create_terminal(SharedState state, protocol::CreateTerminalRequest request) {
  // Entered only once it runs, so nobody sees it starting; the id is new, so nothing else can
  // claim it meanwhile.
  protocol::RuntimeDescriptor descriptor =
      catalog::new_runtime(vocabulary::RuntimeKind::Terminal, request.title.value_or("Terminal"), request.cwd);
  std::shared_ptr<terminal::TerminalRuntime> terminal;
  try {
    auto start = [id = descriptor.runtime_id, request, events = state->terminal_events] {
      return terminal::TerminalRuntime::spawn(id, std::filesystem::path(request.cwd), request.command, request.rows,
                                              request.cols, events);
    };
    terminal = co_await async::run_blocking(state->blocking, std::move(start));
  } catch (const util::Error& error) {
    co_return ErrorThenClose{std::string(error_code::kTerminalStartFailed), error.what()};
  }

  descriptor.state = vocabulary::RuntimeState::Running;
  const RuntimeTable::Saves saves = co_await state->runtimes.insert_terminal(descriptor, terminal);
  auto saving = saves.reported();
  const async::Attempt<void> saved = co_await async::attempt<util::Error>(std::move(saving));
  if (!saved) {
    // Not in the file, so no later daemon would know it (nor stop it): end it rather than leave
    // it running.
    [[maybe_unused]] const RuntimeTable::Removed removed = co_await state->runtimes.remove(descriptor.runtime_id);
    co_await stop_terminal(state, std::move(terminal));
    co_return EndConnection{saved.failure()};
  }
  co_return protocol::ResponseBody{protocol::CreateTerminalResponse{std::move(descriptor)}};
}

async::Task<HandlerResult> handle_launch_agent(SharedState state, protocol::LaunchAgentRequest request) {
  const std::optional<std::string> origin = co_await origin_candidate(state, request);
  if (origin && !co_await state->runtimes.is_terminal(*origin)) {
    co_return ErrorThenClose{std::string(error_code::kInvalidOriginTerminal), std::string(kUnknownOrigin)};
  }
  // Starting a session worker is not part of this build; nothing was recorded for the launch.
  co_return ErrorThenClose{std::string(error_code::kAgentStartFailed), std::string(kAgentSessionsMissing)};
}

async::Task<HandlerResult> handle_agent_command(SharedState state, protocol::AgentCommandRequest request) {
  const std::optional<std::filesystem::path> agent_dir = co_await state->runtimes.agent_dir(request.runtime_id);
  if (!agent_dir) {
    co_return ErrorAnswer{std::string(error_code::kAgentNotFound),
                          "agent runtime " + request.runtime_id + " is not active"};
  }
  co_return ErrorAnswer{std::string(error_code::kAgentCommandFailed), std::string(kAgentSessionsMissing)};
}

}  // namespace zorvane::daemon::server
