/*
 * Drives session creation, attachment and stopping against the registry and the session service.
 * create_session registers a pending entry and spawns run_startup, which reports progress into
 * that entry and then completes it with a live session linked to its worker, marks it failed, or
 * removes it. Every registry call from the task passes its cancel flag, so once a stop has taken
 * the entry those calls change nothing. attach_session and stop_session look in the registry first
 * and fall back to discovering targets through the daemon.
 */
#include "app/agent_sessions/lifecycle.hpp"

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "app/agent_sessions/worker_link.hpp"
#include "async/attempt.hpp"
#include "async/strand.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace zorvane::app::agent_sessions {

namespace {

namespace asio = boost::asio;
namespace service = agent_runtime::service;

// The service's start, its failure as a value: a failure of ours as its text, anything else
// escaping it as a crash of the start-up job.
async::Task<std::variant<service::AgentRuntime, std::string>> start_runtime(
    service::AgentRuntimeOptions options, CancelFlag cancel, service::Progress progress,
    std::shared_ptr<service::AgentPreparation> preparation, asio::any_io_executor blocking) {
  std::string failure;
  try {
    co_return co_await service::start(std::move(options), std::move(cancel), std::move(progress),
                                      std::move(preparation), std::move(blocking));
  } catch (const util::Error& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    // Foreign code's failures (the standard library's) end the start-up as a crash.
    failure = std::string("agent startup task failed: ") + error.what();
  }
  co_return failure;
}

async::Task<void> run_startup(SessionsRef sessions, std::string id, CancelFlag cancel, double created_at_ms) {
  // Provider is fixed to claude, matching the pending summary create_session built.
  service::AgentRuntimeOptions options{
      .workspace = sessions->root,
      .paths = sessions->daemon_paths,
      .provider = "claude",
      .id = id,
      // The app has no terminal to ask on.
      .install_policy = vocabulary::InstallPolicy::Never,
  };
  // Each text replaces the pending detail only while this start is still live, then changed() is
  // called; a taken or cancelled entry ignores it.
  service::Progress progress = [sessions, id, cancel](std::string_view text) {
    sessions->registry.set_pending_detail(id, cancel, std::string(text));
    sessions->changed();
  };
  std::variant<service::AgentRuntime, std::string> started = co_await start_runtime(
      std::move(options), cancel, std::move(progress), sessions->preparation, sessions->blocking);
  if (auto* failure = std::get_if<std::string>(&started)) {
    // A raised flag or the service's cancellation text both mean a stop came, so the entry is
    // dropped rather than shown as failed.
    if (cancel->raised() || *failure == agent_runtime::lifecycle::kStartCancelled) {
      sessions->registry.remove_pending(id, cancel);
    } else {
      sessions->registry.fail_pending(id, cancel, std::move(*failure));
    }
    sessions->changed();
    co_return;
  }
  service::AgentRuntime& runtime = std::get<service::AgentRuntime>(started);
  // The session takes the runtime's id, name and provider but keeps the pending entry's creation
  // time.
  auto [session, commands] = AgentSession::new_runtime(runtime.id, runtime.name, runtime.provider, created_at_ms);
  RegisteredSession registered{session, SessionTarget{session->info(), runtime.agent_dir, runtime.run_file}, runtime};
  // Succeeds only if the pending entry still exists with this flag unraised; only then is the
  // worker linked, on this task's executor.
  if (sessions->registry.complete_pending(id, cancel, std::move(registered))) {
    connect_worker(co_await asio::this_coro::executor, sessions, session, std::move(commands), runtime.agent_dir);
  } else {
    // Stopped meanwhile: undo the start; nobody is left to hear how that went.
    auto undo = service::stop(runtime, sessions->preparation, sessions->blocking);
    // The stop's util::Error is captured by attempt and ignored.
    co_await async::attempt<util::Error>(std::move(undo));
  }
  sessions->changed();
}

// The service's stop (through the daemon, else the worker directly), then the run records the end.
async::Task<std::optional<ApiFailure>> stop_discovered(SessionsRef sessions, SessionTarget target) {
  auto stopping = service::stop_runtime(sessions->daemon_paths, target.info.id, target.agent_dir, sessions->blocking);
  const async::Attempt<void> stopped = co_await async::attempt<util::Error>(std::move(stopping));
  // A failed stop returns before finish_discovered, so the run is not finished.
  if (!stopped) co_return ApiFailure{http::Status::internal_server_error, stopped.failure()};
  auto finishing = service::finish_discovered(target.run_file, target.info.id, sessions->blocking);
  const async::Attempt<void> finished = co_await async::attempt<util::Error>(std::move(finishing));
  if (!finished) co_return ApiFailure{http::Status::internal_server_error, finished.failure()};
  co_return std::nullopt;
}

std::optional<SessionTarget> find_target(std::vector<SessionTarget>& targets, const std::string& id) {
  const auto found =
      std::find_if(targets.begin(), targets.end(), [&id](const SessionTarget& target) { return target.info.id == id; });
  if (found == targets.end()) return std::nullopt;
  // Moves the target out of the vector, which each caller discards afterwards.
  return std::move(*found);
}

ApiFailure not_found() { return ApiFailure{http::Status::not_found, "agent session not found"}; }

}  // namespace

AgentSessionInfo create_session(asio::any_io_executor loop, SessionsRef sessions) {
  AgentSessionInfo info;
  info.id = util::new_uuid();
  info.name = service::default_name(sessions->root);
  info.provider = "claude";
  info.capabilities = capabilities_for("claude");
  info.lifecycle = SessionLifecycle::Starting;
  info.created_at_ms = agent_runtime::wall_ms();
  info.detail = std::string(service::kPreparingAgent);
  info.status = "connecting";
  // The flag is shared by the pending entry and the start-up task; stop raises it, and registry
  // calls compare it by pointer.
  auto cancel = std::make_shared<service::StartCancel>();
  // Inserted before the task is spawned, so the task's first update already finds its entry.
  sessions->registry.insert_pending(info.id, PendingSession{info, cancel});
  sessions->changed();
  // A new strand per start serializes this task's own steps apart from other sessions' tasks.
  asio::co_spawn(async::new_strand(loop), run_startup(sessions, info.id, cancel, info.created_at_ms), asio::detached);
  return info;
}

async::Task<std::variant<AgentSessionInfo, ApiFailure>> attach_session(asio::any_io_executor loop, SessionsRef sessions,
                                                                       std::string id) {
  // An already registered session is returned as is, with no second worker link.
  if (std::shared_ptr<AgentSession> session = sessions->registry.get(id)) co_return session->info();
  std::variant<std::vector<SessionTarget>, ApiFailure> loaded = co_await load_session_targets(sessions);
  if (auto* failure = std::get_if<ApiFailure>(&loaded)) co_return std::move(*failure);
  std::optional<SessionTarget> target = find_target(std::get<std::vector<SessionTarget>>(loaded), id);
  if (!target) co_return not_found();
  auto [session, commands] =
      AgentSession::new_runtime(target->info.id, target->info.name, target->info.provider, target->info.created_at_ms);
  // No runtime is stored for an attached session, so stop_listed later stops it through
  // stop_discovered.
  sessions->registry.insert_ready(id, RegisteredSession{session, *target, std::nullopt});
  connect_worker(std::move(loop), sessions, session, std::move(commands), target->agent_dir);
  co_return session->info();
}

namespace {

async::Task<std::optional<ApiFailure>> stop_listed(SessionsRef sessions, std::string id) {
  std::optional<TakenSession> taken = sessions->registry.take(id);
  // changed() is called as soon as the entry leaves the registry, before the slow stop.
  if (taken) sessions->changed();
  if (taken) {
    if (auto* pending = std::get_if<PendingSession>(&*taken)) {
      // The entry is already out of the registry, so run_startup's complete_pending fails and it
      // undoes any runtime it started.
      pending->cancel->raise();
      co_return std::nullopt;
    }
    RegisteredSession registered = std::get<RegisteredSession>(std::move(*taken));
    // Open sockets keep the session; the registry's share goes now.
    registered.session.reset();
    // Without a stored runtime the session was attached, so it is stopped like a discovered one.
    if (!registered.runtime) co_return co_await stop_discovered(sessions, std::move(registered.target));
    auto stopping = service::stop(std::move(*registered.runtime), sessions->preparation, sessions->blocking);
    const async::Attempt<void> stopped = co_await async::attempt<util::Error>(std::move(stopping));
    if (!stopped) co_return ApiFailure{http::Status::internal_server_error, stopped.failure()};
    co_return std::nullopt;
  }
  // Not in the registry: a session started elsewhere is looked up among the daemon's targets and
  // can be stopped without attaching first.
  std::variant<std::vector<SessionTarget>, ApiFailure> loaded = co_await load_session_targets(sessions);
  if (auto* failure = std::get_if<ApiFailure>(&loaded)) co_return std::move(*failure);
  std::optional<SessionTarget> target = find_target(std::get<std::vector<SessionTarget>>(loaded), id);
  if (!target) co_return not_found();
  co_return co_await stop_discovered(sessions, std::move(*target));
}

}  // namespace

async::Task<std::optional<ApiFailure>> stop_session(SessionsRef sessions, std::string id) {
  std::optional<ApiFailure> failure = co_await stop_listed(sessions, id);
  // The list shows a session while its worker answers, so pages that reloaded it while the stop
  // went on still show it: they reload once more now that it is gone.
  sessions->changed();
  co_return failure;
}

}  // namespace zorvane::app::agent_sessions
