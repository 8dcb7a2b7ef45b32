#pragma once

// The request handlers the connection task dispatches to (the table is in dispatch.cpp), one
// per request kind that has one. Each takes the shared state and the request's parameters, or
// only the state for a kind without parameters.

#include "async/asio.hpp"
#include "daemon/server/handler.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/frame_reader.hpp"

#include <optional>
#include <string>

namespace zorvane::daemon::server {

// Runtimes, terminals and agents.
async::Task<HandlerResult> handle_status(SharedState state);
async::Task<HandlerResult> handle_list_runtimes(SharedState state);
async::Task<HandlerResult> handle_create_terminal(SharedState state,
                                                  daemon_api::protocol::CreateTerminalRequest request);
async::Task<HandlerResult> handle_launch_agent(SharedState state, daemon_api::protocol::LaunchAgentRequest request);
async::Task<HandlerResult> handle_agent_command(SharedState state, daemon_api::protocol::AgentCommandRequest request);

// Stopping runtimes and runs (a stop aimed at the daemon itself is the connection's own).
async::Task<HandlerResult> handle_stop(SharedState state, daemon_api::protocol::StopRequest request);

// Run catalogue and run roots.
async::Task<HandlerResult> handle_list_runs(SharedState state);
async::Task<HandlerResult> handle_get_run_catalog(SharedState state);
async::Task<HandlerResult> handle_watch_run_catalog(SharedState state,
                                                    daemon_api::protocol::WatchRunCatalogRequest request);
async::Task<HandlerResult> handle_add_run_root(SharedState state, daemon_api::protocol::AddRunRoot request);
async::Task<HandlerResult> handle_remove_run_root(SharedState state, daemon_api::protocol::RemoveRunRoot request);
async::Task<HandlerResult> handle_add_remote_run_root(SharedState state,
                                                      daemon_api::protocol::RemoteRunRootRequest request);
async::Task<HandlerResult> handle_list_run_roots(SharedState state);

// Run registration.
async::Task<HandlerResult> handle_register_run(SharedState state, daemon_api::protocol::RegisterRunRequest request);
async::Task<HandlerResult> handle_unregister_run(SharedState state, daemon_api::protocol::UnregisterRunRequest request);

// Housekeeping used by the main loop's tick: drop registered runs whose target has ended.
async::Task<void> refresh_runs(SharedState state);

// attach_terminal: the connection becomes a live terminal stream until it ends. Returns the
// failure text that ends the connection, or nothing for a clean end. `reader` is the connection's
// reader, with whatever the client sent after the request.
async::Task<std::optional<std::string>> serve_terminal_stream(
    SharedState state, Stream stream, daemon_api::protocol::RequestId request_id,
    daemon_api::protocol::AttachTerminalRequest request,
    daemon_api::protocol::FrameReader reader = daemon_api::protocol::FrameReader());

// replace_daemon: hands every live terminal to a new executable.
async::Task<HandlerResult> handle_replace_daemon(SharedState state, daemon_api::protocol::ReplaceDaemonRequest request);

}  // namespace zorvane::daemon::server
