/*
 * Routes each decoded request body to an outcome. Kinds of access class AnyConnection go through
 * the compile-time table kTable to their handler, and every other kind gets the fixed error of its
 * class. visit_request chooses between the row and the refusal by the request's type, and
 * serve_row calls the handler with or without the request depending on its signature. Attach and
 * stop-the-daemon come back as instructions for the connection rather than as answers.
 */
#include "daemon/server/dispatch.hpp"

#include "daemon/server/handlers.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/request_table.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zorvane::daemon::server {

namespace {

namespace error_code = daemon_api::protocol::error_code;
using daemon_api::protocol::RequestAccess;

// ---- requests the connection answers itself -----------------------------------------------

async::Task<Routed> answer_heartbeat(SharedState) {
  // Answered with an empty heartbeat body, without reading the state.
  co_return HandlerResult{daemon_api::protocol::ResponseBody{daemon_api::protocol::answer::Heartbeat{}}};
}

async::Task<Routed> become_terminal_stream(SharedState, daemon_api::protocol::AttachTerminalRequest request) {
  // No handler runs here; the connection itself switches to serving a terminal stream with this
  // request.
  co_return BecomeTerminalStream{std::move(request)};
}

async::Task<Routed> stop(SharedState state, daemon_api::protocol::StopRequest request) {
  // A stop aimed at the daemon is returned as an instruction, so the connection can answer before
  // stopping. Every other target goes to handle_stop.
  if (std::holds_alternative<daemon_api::protocol::StopDaemon>(request.target)) co_return StopThisDaemon{};
  co_return co_await handle_stop(std::move(state), std::move(request));
}

// ---- the table -------------------------------------------------------------------------

using daemon_api::protocol::row;

// The daemon serves the kinds of class AnyConnection; the others it refuses by their class.
constexpr bool daemon_serves(RequestAccess access) { return access == RequestAccess::AnyConnection; }

// Every kind of class AnyConnection, once, in protocol order: a function of the shared state,
// and of the request's parameters unless it has none.
constexpr auto kTable = std::make_tuple(row<daemon_api::protocol::method::Status>(&handle_status),
                                        row<daemon_api::protocol::method::ListRuntimes>(&handle_list_runtimes),
                                        row<daemon_api::protocol::method::ListRuns>(&handle_list_runs),
                                        row<daemon_api::protocol::method::GetRunCatalog>(&handle_get_run_catalog),
                                        row<daemon_api::protocol::WatchRunCatalogRequest>(&handle_watch_run_catalog),
                                        row<daemon_api::protocol::AddRunRoot>(&handle_add_run_root),
                                        row<daemon_api::protocol::RemoveRunRoot>(&handle_remove_run_root),
                                        row<daemon_api::protocol::RemoteRunRootRequest>(&handle_add_remote_run_root),
                                        row<daemon_api::protocol::method::ListRunRoots>(&handle_list_run_roots),
                                        row<daemon_api::protocol::RegisterRunRequest>(&handle_register_run),
                                        row<daemon_api::protocol::UnregisterRunRequest>(&handle_unregister_run),
                                        row<daemon_api::protocol::CreateTerminalRequest>(&handle_create_terminal),
                                        row<daemon_api::protocol::LaunchAgentRequest>(&handle_launch_agent),
                                        row<daemon_api::protocol::AgentCommandRequest>(&handle_agent_command),
                                        row<daemon_api::protocol::AttachTerminalRequest>(&become_terminal_stream),
                                        row<daemon_api::protocol::method::Heartbeat>(&answer_heartbeat),
                                        row<daemon_api::protocol::ReplaceDaemonRequest>(&handle_replace_daemon),
                                        row<daemon_api::protocol::StopRequest>(&stop));

// ---- refusals ------------------------------------------------------------------------------

Routed refused(std::string_view code, std::string message) {
  // A refusal is a plain error answer, so the connection stays open and reads the next request.
  return HandlerResult{ErrorAnswer{std::string(code), std::move(message)}};
}

// What the daemon answers a kind it does not serve: its class's error.
template <daemon_api::protocol::RequestKind R>
Routed refusal() {
  // The branch is chosen at compile time from the kind's access class. For example, a
  // Handshake-class request after the first one gets kAlreadyConnected.
  if constexpr (R::kAccess == RequestAccess::Handshake) {
    return refused(error_code::kAlreadyConnected, "hello is only valid as the first request");
  } else if constexpr (R::kAccess == RequestAccess::ScopedOnly) {
    return refused(error_code::kScopedCapabilityRequired, "request requires an agent control capability");
  } else if constexpr (R::kAccess == RequestAccess::ScopedOnlyUnsupported) {
    return refused(error_code::kUnsupportedRequest,
                   std::string(R::kWireName) + " is only available through a scoped agent control capability");
  } else {
    // A new access class added to the protocol fails to compile here instead of reaching the
    // StreamOnly refusal.
    static_assert(R::kAccess == RequestAccess::StreamOnly, "every class but AnyConnection is refused");
    return refused(error_code::kTerminalNotAttached, "attach this connection to a terminal first");
  }
}

template <class Serve, daemon_api::protocol::RequestKind R>
async::Task<Routed> serve_row(Serve serve, SharedState state, R request) {
  // The handler's signature decides the call: a handler such as handle_status takes only the
  // state, so the request object is dropped.
  if constexpr (std::is_invocable_v<Serve, SharedState, R>) {
    co_return co_await serve(std::move(state), std::move(request));
  } else {
    co_return co_await serve(std::move(state));
  }
}

template <daemon_api::protocol::RequestKind R>
async::Task<Routed> refuse(R) {
  // Wrapped as a task only so that refusals and handled rows share one return type for
  // visit_request.
  co_return refusal<R>();
}

}  // namespace

async::Task<Routed> route_request(SharedState state, daemon_api::protocol::RequestBody body) {
  // Each lambda moves the captured state into the task it builds. That task is kept named and
  // awaited only after visit_request returns.
  async::Task<Routed> task = daemon_api::protocol::visit_request<kTable, daemon_serves>(
      std::move(body),
      [&state](auto serve, auto request) { return serve_row(serve, std::move(state), std::move(request)); },
      [](auto request) { return refuse(std::move(request)); });
  co_return co_await std::move(task);
}

}  // namespace zorvane::daemon::server
