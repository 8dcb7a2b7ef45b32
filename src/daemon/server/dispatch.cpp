#include "daemon/server/dispatch.hpp"

#include "daemon/server/handlers.hpp"

namespace zorvane::daemon::server {

namespace {


async::Task<Routed> ready(Routed routed) { co_return routed; }

async::Task<Routed> handled(async::Task<HandlerResult> handler) {
  HandlerResult result = co_await std::move(handler);
  co_return Routed{std::move(result)};
}

Routed refused(const char* code, const char* message) { return HandlerResult{ErrorAnswer{code, message}}; }

Routed answered(protocol::ResponseBody body) { return HandlerResult{std::move(body)}; }

constexpr const char* kScopedRequired = "scoped_capability_required";
constexpr const char* kScopedMessage = "request requires an agent control capability";
constexpr const char* kNotAttached = "terminal_not_attached";
constexpr const char* kNotAttachedMessage = "attach this connection to a terminal first";

struct Router {
  SharedState state;

  async::Task<Routed> operator()(protocol::Hello) {
    return ready(refused("already_connected", "hello is only valid as the first request"));
  }
  async::Task<Routed> operator()(protocol::method::Status) { return handled(handle_status(state)); }
  async::Task<Routed> operator()(protocol::method::ListRuntimes) { return handled(handle_list_runtimes(state)); }
  async::Task<Routed> operator()(protocol::method::ListRuns) { return handled(handle_list_runs(state)); }
  async::Task<Routed> operator()(protocol::method::GetRunCatalog) { return handled(handle_get_run_catalog(state)); }
  async::Task<Routed> operator()(protocol::WatchRunCatalogRequest r) {
    return handled(handle_watch_run_catalog(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::AddRunRoot r) { return handled(handle_add_run_root(state, std::move(r))); }
  async::Task<Routed> operator()(protocol::RemoveRunRoot r) {
    return handled(handle_remove_run_root(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::RemoteRunRootRequest r) {
    return handled(handle_add_remote_run_root(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::method::ListRunRoots) { return handled(handle_list_run_roots(state)); }
  async::Task<Routed> operator()(protocol::RegisterRunRequest r) {
    return handled(handle_register_run(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::UnregisterRunRequest r) {
    return handled(handle_unregister_run(state, std::move(r)));
  }
  // Served only by an agent's control proxy, which rewrites or answers them itself.
  async::Task<Routed> operator()(protocol::RegisterAgentRunRequest) { return ready(refused(kScopedRequired, kScopedMessage)); }
  async::Task<Routed> operator()(protocol::UnregisterAgentRunRequest) {
    return ready(refused(kScopedRequired, kScopedMessage));
  }
  async::Task<Routed> operator()(protocol::ConnectAgentEnvironmentRequest) {
    return ready(refused(kScopedRequired, kScopedMessage));
  }
  async::Task<Routed> operator()(protocol::ReleaseAgentEnvironmentRequest) {
    return ready(refused(kScopedRequired, kScopedMessage));
  }
  async::Task<Routed> operator()(protocol::RefreshAgentTranscriptsRequest) {
    return ready(refused(kScopedRequired, kScopedMessage));
  }
  async::Task<Routed> operator()(protocol::LaunchAgentRuntimeRequest) {
    return ready(refused("unsupported_request",
                         "launch_agent_runtime is only available through a scoped agent control capability"));
  }
  async::Task<Routed> operator()(protocol::AgentRuntimeCommandRequest) {
    return ready(refused("unsupported_request",
                         "agent_runtime_command is only available through a scoped agent control capability"));
  }
  async::Task<Routed> operator()(protocol::CreateTerminalRequest r) {
    return handled(handle_create_terminal(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::LaunchAgentRequest r) {
    return handled(handle_launch_agent(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::AgentCommandRequest r) {
    return handled(handle_agent_command(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::AttachTerminalRequest r) {
    return ready(Routed{BecomeTerminalStream{std::move(r)}});
  }
  // Only meaningful on a terminal stream, which handles them itself.
  async::Task<Routed> operator()(protocol::ResizeTerminalRequest) { return ready(refused(kNotAttached, kNotAttachedMessage)); }
  async::Task<Routed> operator()(protocol::method::DetachTerminal) {
    return ready(refused(kNotAttached, kNotAttachedMessage));
  }
  async::Task<Routed> operator()(protocol::method::Heartbeat) {
    return ready(answered(protocol::ResponseBody{protocol::answer::Heartbeat{}}));
  }
  async::Task<Routed> operator()(protocol::ReplaceDaemonRequest r) {
    return handled(handle_replace_daemon(state, std::move(r)));
  }
  async::Task<Routed> operator()(protocol::StopRequest r) {
    if (std::holds_alternative<protocol::StopDaemon>(r.target)) return ready(Routed{StopThisDaemon{}});
    return handled(handle_stop(state, std::move(r)));
  }
};

}  // namespace

async::Task<Routed> route_request(SharedState state, protocol::RequestBody body) {
  Router router{std::move(state)};
  async::Task<Routed> task = std::visit(router, std::move(static_cast<protocol::RequestBody::variant&>(body)));
  co_return co_await std::move(task);
}

}  // namespace zorvane::daemon::server
