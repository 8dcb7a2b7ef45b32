#include "daemon/server/diagnostics.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/runtime_handlers_catalog.hpp"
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
  auto terminals = co_await state->terminals.read();
  for (const auto& [id, terminal] : *terminals) {
    if (terminal->is_foreground_process(pid)) co_return id;
  }
  co_return std::nullopt;
}

async::Task<bool> is_registered_terminal(const SharedState& state, const std::string& id) {
  {
    auto terminals = co_await state->terminals.read();
    if (!terminals->contains(id)) co_return false;
  }
  auto catalog = co_await state->runtimes.read();
  const std::optional<protocol::RuntimeDescriptor> descriptor = catalog->get(id);
  co_return descriptor && descriptor->kind == vocabulary::RuntimeKind::Terminal;
}

}  // namespace

async::Task<HandlerResult> handle_status(SharedState state) {
  protocol::StatusResponse status;
  {
    auto catalog = co_await state->runtimes.read();
    {
      auto control = co_await state->control_status.read();
      status.control = *control;
    }
    status.daemon_id = state->daemon_id;
    status.daemon_version = std::string(kDaemonVersion);
    status.pid = static_cast<std::uint32_t>(::getpid());
    status.runtime_count = catalog->list().size();
  }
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
  {
    auto catalog = co_await state->runtimes.read();
    answer.runtimes = catalog->list();
  }
  co_return protocol::ResponseBody{std::move(answer)};
}

async::Task<HandlerResult> handle_create_terminal(SharedState state, protocol::CreateTerminalRequest request) {
  const std::filesystem::path cwd(request.cwd);
  std::shared_ptr<terminal::TerminalRuntime> terminal;
  protocol::RuntimeDescriptor descriptor;
  {
    // Held across the start and the save, so nobody sees the runtime while it is starting.
    auto catalog = co_await state->runtimes.write();
    std::string title = request.title.value_or("Terminal");
    descriptor = catalog->allocate(vocabulary::RuntimeKind::Terminal, std::move(title), request.cwd);
    try {
      terminal = terminal::TerminalRuntime::spawn(descriptor.runtime_id, cwd, request.command, request.rows,
                                                  request.cols, state->terminal_events);
    } catch (const util::Error& error) {
      catalog->remove(descriptor.runtime_id);
      co_return ErrorThenClose{"terminal_start_failed", error.what()};
    }
    descriptor.state = vocabulary::RuntimeState::Running;
    catalog->insert(descriptor);
    std::optional<std::string> save_failure;
    try {
      save_runtime_catalog(*state, *catalog);
    } catch (const util::Error& error) {
      save_failure = error.what();
    }
    if (save_failure) {
      // Not entered anywhere a client could find it (nor stop it): end it rather than leave it
      // running.
      catalog->remove(descriptor.runtime_id);
      co_await stop_terminal(state, std::move(terminal));
      co_return EndConnection{std::move(*save_failure)};
    }
  }
  {
    auto terminals = co_await state->terminals.write();
    (*terminals)[descriptor.runtime_id] = std::move(terminal);
  }
  co_return protocol::ResponseBody{protocol::CreateTerminalResponse{std::move(descriptor)}};
}

async::Task<HandlerResult> handle_launch_agent(SharedState state, protocol::LaunchAgentRequest request) {
  const std::optional<std::string> origin = co_await origin_candidate(state, request);
  if (origin && !co_await is_registered_terminal(state, *origin)) {
    co_return ErrorThenClose{"invalid_origin_terminal", std::string(kUnknownOrigin)};
  }
  // Starting a session worker is not part of this build; nothing was recorded for the launch.
  co_return ErrorThenClose{"agent_start_failed", std::string(kAgentSessionsMissing)};
}

async::Task<HandlerResult> handle_agent_command(SharedState state, protocol::AgentCommandRequest request) {
  bool known = false;
  {
    auto agents = co_await state->agents.read();
    known = agents->contains(request.runtime_id);
  }
  if (!known) {
    co_return ErrorAnswer{"agent_not_found", "agent runtime " + request.runtime_id + " is not active"};
  }
  co_return ErrorAnswer{"agent_command_failed", std::string(kAgentSessionsMissing)};
}

}  // namespace zorvane::daemon::server
