#include "daemon/server/dispatch.hpp"

#include "daemon/protocol/error_code.hpp"
#include "daemon/protocol/request_table.hpp"
#include "daemon/server/handlers.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zorvane::daemon::server {

namespace {

namespace error_code = protocol::error_code;
using protocol::RequestAccess;

// ---- requests the connection answers itself -----------------------------------------------

async::Task<Routed> answer_heartbeat(SharedState) {
  co_return HandlerResult{protocol::ResponseBody{protocol::answer::Heartbeat{}}};
}

async::Task<Routed> become_terminal_stream(SharedState, protocol::AttachTerminalRequest request) {
  co_return BecomeTerminalStream{std::move(request)};
}

async::Task<Routed> stop(SharedState state, protocol::StopRequest request) {
  if (std::holds_alternative<protocol::StopDaemon>(request.target)) co_return StopThisDaemon{};
  co_return co_await handle_stop(std::move(state), std::move(request));
}

// ---- the table -------------------------------------------------------------------------

using protocol::row;

// The daemon serves the kinds of class AnyConnection; the others it refuses by their class.
constexpr bool daemon_serves(RequestAccess access) { return access == RequestAccess::AnyConnection; }

// Every kind of class AnyConnection, once, in protocol order: a function of the shared state,
// and of the request's parameters unless it has none.
constexpr auto kTable = std::make_tuple(
    row<protocol::method::Status>(&handle_status), row<protocol::method::ListRuntimes>(&handle_list_runtimes),
    row<protocol::method::ListRuns>(&handle_list_runs), row<protocol::method::GetRunCatalog>(&handle_get_run_catalog),
    row<protocol::WatchRunCatalogRequest>(&handle_watch_run_catalog), row<protocol::AddRunRoot>(&handle_add_run_root),
    row<protocol::RemoveRunRoot>(&handle_remove_run_root),
    row<protocol::RemoteRunRootRequest>(&handle_add_remote_run_root),
    row<protocol::method::ListRunRoots>(&handle_list_run_roots),
    row<protocol::RegisterRunRequest>(&handle_register_run),
    row<protocol::UnregisterRunRequest>(&handle_unregister_run),
    row<protocol::CreateTerminalRequest>(&handle_create_terminal),
    row<protocol::LaunchAgentRequest>(&handle_launch_agent), row<protocol::AgentCommandRequest>(&handle_agent_command),
    row<protocol::AttachTerminalRequest>(&become_terminal_stream), row<protocol::method::Heartbeat>(&answer_heartbeat),
    row<protocol::ReplaceDaemonRequest>(&handle_replace_daemon), row<protocol::StopRequest>(&stop));

// ---- refusals ------------------------------------------------------------------------------

Routed refused(std::string_view code, std::string message) {
  return HandlerResult{ErrorAnswer{std::string(code), std::move(message)}};
}

// What the daemon answers a kind it does not serve: its class's error.
template <protocol::RequestKind R>
Routed refusal() {
  if constexpr (R::kAccess == RequestAccess::Handshake) {
    return refused(error_code::kAlreadyConnected, "hello is only valid as the first request");
  } else if constexpr (R::kAccess == RequestAccess::ScopedOnly) {
    return refused(error_code::kScopedCapabilityRequired, "request requires an agent control capability");
  } else if constexpr (R::kAccess == RequestAccess::ScopedOnlyUnsupported) {
    return refused(error_code::kUnsupportedRequest,
                   std::string(R::kWireName) + " is only available through a scoped agent control capability");
  } else {
    static_assert(R::kAccess == RequestAccess::StreamOnly, "every class but AnyConnection is refused");
    return refused(error_code::kTerminalNotAttached, "attach this connection to a terminal first");
  }
}

template <class Serve, protocol::RequestKind R>
async::Task<Routed> serve_row(Serve serve, SharedState state, R request) {
  if constexpr (std::is_invocable_v<Serve, SharedState, R>) {
    co_return co_await serve(std::move(state), std::move(request));
  } else {
    co_return co_await serve(std::move(state));
  }
}

template <protocol::RequestKind R>
async::Task<Routed> refuse(R) {
  co_return refusal<R>();
}

}  // namespace

async::Task<Routed> route_request(SharedState state, protocol::RequestBody body) {
  async::Task<Routed> task = protocol::visit_request<kTable, daemon_serves>(
      std::move(body),
      [&state](auto serve, auto request) { return serve_row(serve, std::move(state), std::move(request)); },
      [](auto request) { return refuse(std::move(request)); });
  co_return co_await std::move(task);
}

}  // namespace zorvane::daemon::server
