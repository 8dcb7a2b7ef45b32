/*
 * Opens, lists and closes the app's child-server sessions and waits for each new child to answer
 * over HTTP. Every blocking step (planning, starting a world, polling, stopping) runs through
 * context.blocking while the coroutine handlers suspend. An open goes from plan to start_world,
 * then track_open and the readiness poll in one blocking task, then complete_open. A failure at
 * any of these steps stops the child and answers with an API error. The shared SessionRegistry
 * decides who stops a child: the open itself, close_handler after remove, or close_all after
 * take_all.
 */
#include "app/previews/failure.hpp"
#include "app/previews/sessions.hpp"
#include "app/route/api_error.hpp"
#include "async/blocking.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/uuid.hpp"
#include "world/client.hpp"
#include "world_lifecycle/lifecycle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;
using previews::PreviewKind;
using previews::StartedWorld;

// Outcome of one readiness wait: Ready when a reply passed the check, Exited when the watched
// world ended first, Silent when the limit ran out.
enum class Readiness { Ready, Silent, Exited };

// Polls the child every 250 ms until it answers as ready, ends, or the limit passes; each
// attempt reads only for the time left.
Readiness wait_ready(std::uint16_t port, std::string_view path, bool needs_ok, StartedWorld* world,
                     std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    try {
      // Checked before every request, so a crashed child ends the wait at once rather than after
      // the full limit; world is null for callers with nothing to watch.
      if (world && world->ended()) return Readiness::Exited;
    } catch (const util::Error&) {
      // Reaped by a close meanwhile: ended all the same.
      return Readiness::Exited;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    try {
      const world::WorldReply reply = world::request("GET", port, path, {}, {}, left);
      // A world must answer 200 on its path. For any other child, a status from 1 to 499 means it
      // is listening, so a 404 at the root counts, while a 5xx keeps the poll going.
      if (needs_ok ? reply.status == 200 : reply.status >= 1 && reply.status <= 499) return Readiness::Ready;
    } catch (const util::Error&) {
      // Not listening yet, or silent: try again.
    }
    // Measured again after the request: with 100 ms left the sleep is 100 ms rather than 250, and
    // a request that used up the rest ends the loop here.
    const auto rest = deadline - Clock::now();
    if (rest <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(250), rest));
  }
  return Readiness::Silent;
}

http::Response json_ok(std::string body) { return http::json_response(http::Status::ok, std::move(body)); }

}  // namespace

// Asks the kernel for a free loopback TCP port: sin_port stays zero, so bind picks one, and
// getsockname reads the choice back, converted to host order.
std::uint16_t free_port() {
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw util::Error("failed to allocate port: " + util::os_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw util::Error("failed to read allocated port: " + util::os_error_text(errno));
  }
  return ntohs(address.sin_port);
}

// No world is passed, so only Ready or Silent can come back; true means the root answered with a
// status from 1 to 499 within the limit.
bool wait_for_root(std::uint16_t port, std::chrono::milliseconds limit) {
  return wait_ready(port, "/", false, nullptr, limit) == Readiness::Ready;
}

// Stops whichever child the owner holds, with kStopGrace, and a null pointer in either alternative
// stops nothing. A world's error::Error is only logged, so the close still counts as done, while
// other exceptions reach the caller.
void close_session(const std::string& id, previews::PreviewOwner owner) {
  if (auto* child = std::get_if<std::shared_ptr<previews::ManagedChild>>(&owner)) {
    if (*child) (*child)->stop(kStopGrace);
    return;
  }
  auto& world = std::get<std::shared_ptr<StartedWorld>>(owner);
  if (!world) return;
  daemon_api::client::DaemonClientRegistrar registrar;
  try {
    world->stop(kStopGrace, "stopped", registrar);
  } catch (const error::Error& e) {
    std::fprintf(stderr, "Warning: failed to stop session %s: %s\n", id.c_str(), e.what());
  }
}

std::optional<previews::PreviewSnapshot> get_session(const SessionContext& context, std::string_view id) {
  return context.registry->snapshot(id);
}

async::Task<http::Response> open_session(SessionContext context, fs::path cwd, std::vector<std::string> command,
                                         world::EnvList env, PreviewKind kind, std::uint16_t port) {
  std::string id = util::new_uuid_simple();
  std::string spectator = util::new_uuid_simple();
  // Started from a pool thread, which lives as long as the app: the world's parent-death signal
  // follows the thread that started it.
  auto start = [cwd, command, env, port, spectator]() -> std::optional<std::shared_ptr<StartedWorld>> {
    std::error_code ec;
    if (!fs::is_directory(cwd, ec)) return std::nullopt;
    world_lifecycle::WorldStartOptions options;
    options.command = command;
    options.extra_env = env;
    options.operator_token = world_lifecycle::generate_operator_token();
    options.spectator_token = spectator;
    options.world_dir = cwd;
    options.base_path = "/";
    options.port = port;
    options.die_with_starter = true;
    daemon_api::client::DaemonClientRegistrar registrar;
    world_lifecycle::StartedWorld started = world_lifecycle::start_world(options, registrar);
    return std::make_shared<StartedWorld>(started.prepared.run_id, started.prepared.run_file, started.prepared.log_file,
                                          std::move(started.child));
  };
  std::optional<std::shared_ptr<StartedWorld>> world;
  std::exception_ptr start_error;
  try {
    world = co_await async::run_blocking(context.blocking, start);
  } catch (...) {
    start_error = std::current_exception();
  }
  if (start_error) co_return route::api_error(http::Status::internal_server_error, failure_text(start_error));
  if (!world) {
    co_return route::api_error(http::Status::bad_request, "world source directory not found: " + utf8::lossy_path(cwd));
  }
  std::shared_ptr<StartedWorld> owner = *world;
  const bool is_world = std::holds_alternative<previews::WorldKind>(kind);
  // Tracking and waiting share one blocking task: the child is tracked before the first poll, so a
  // close_all during the wait finds and stops it. nullopt means the registry already refused
  // opens.
  auto ready_and_tracked = [registry = context.registry, id, owner, port, is_world]() -> std::optional<Readiness> {
    if (!registry->track_open(id, owner)) return std::nullopt;
    // Worlds are polled on /api.md and must answer 200; replays and web previews are polled on the
    // root.
    return wait_ready(port, is_world ? "/api.md" : "/", is_world, owner.get(), kReadyLimit);
  };
  std::optional<Readiness> readiness;
  try {
    readiness = co_await async::run_blocking(context.blocking, ready_and_tracked);
  } catch (const std::exception&) {
    // A failed wait counts as not ready (foreign code included).
    readiness = Readiness::Silent;
  }
  // Both failures leave the child to this open: abandon_open drops the tracking entry, then the
  // child is stopped with no grace. A Silent child is not stopped here; it is listed with ready
  // false.
  if (!readiness || *readiness == Readiness::Exited) {
    context.registry->abandon_open(id);
    auto fail = [owner]() -> std::string {
      daemon_api::client::DaemonClientRegistrar registrar;
      std::optional<util::ExitStatus> status;
      try {
        status = owner->stop(std::chrono::milliseconds(0), "failed", registrar);
      } catch (const error::Error& e) {
        std::fprintf(stderr, "Warning: %s\n", e.what());
      }
      return status ? status->to_string() : "stopped";
    };
    const std::string status = co_await async::run_blocking(context.blocking, fail);
    if (!readiness) co_return route::api_error(http::Status::service_unavailable, "app is shutting down");
    co_return route::api_error(
        http::Status::internal_server_error,
        "child server exited before it became ready (" + status + "); see " + utf8::lossy_path(owner->log_file()));
  }
  // Members initialise in declaration order, so entry_path_for reads kind before kind is moved
  // into the session.
  previews::PreviewSession session{.id = id,
                                   .spectator_token = spectator,
                                   .entry_path = previews::entry_path_for(kind),
                                   .owner = owner,
                                   .kind = std::move(kind),
                                   .port = port,
                                   .ready = *readiness == Readiness::Ready};
  previews::PreviewInfo info = session.info();
  // False when close_all took the tracked child meanwhile; close_all stops that child, so this
  // open only answers 503.
  if (!context.registry->complete_open(std::move(session))) {
    co_return route::api_error(http::Status::service_unavailable, "app is shutting down");
  }
  context.changed();
  co_return json_ok(json::to_compact(info));
}

// take_all also marks the registry closed, so an open still waiting gets false from track_open or
// complete_open. Its child is then stopped either here or by that open. Children are stopped one
// at a time.
async::Task<void> close_all(SessionContext context) {
  for (auto& [id, owner] : context.registry->take_all()) {
    auto close = [id, owner = std::move(owner)]() mutable { close_session(id, std::move(owner)); };
    try {
      co_await async::run_blocking(context.blocking, std::move(close));
    } catch (const std::exception&) {
      // Each close is tried whatever the one before did (foreign code included).
    }
  }
}

async::Task<http::Response> list_handler(SessionContext context, http::Exchange&) {
  co_return json_ok(json::to_compact(context.registry->list()));
}

// Removes the entry first, so it is no longer listed or reachable while its child stops; an
// unknown id gets 404.
async::Task<http::Response> close_handler(SessionContext context, http::Exchange& exchange) {
  std::string id(exchange.param("id"));
  std::optional<previews::PreviewSession> session = context.registry->remove(id);
  if (!session) co_return route::api_error(http::Status::not_found, "unknown session");
  if (context.closed) context.closed(session->port);
  auto close = [id, owner = std::move(session->owner)]() mutable { close_session(id, std::move(owner)); };
  std::exception_ptr error;
  try {
    co_await async::run_blocking(context.blocking, std::move(close));
  } catch (...) {
    error = std::current_exception();
  }
  // The entry is already gone, so a failed stop answers 500 without putting it back, and listeners
  // are not told.
  if (error) co_return route::api_error(http::Status::internal_server_error, failure_text(error));
  context.changed();
  co_return json_ok(R"({"ok":true})");
}

// Runs the plan on the blocking pool, then opens on its result. An OpenRefused keeps its own
// status and message; any other std::exception becomes 500.
async::Task<http::Response> open_planned(SessionContext context, std::function<OpenPlan()> plan) {
  std::optional<OpenPlan> planned;
  std::optional<http::Response> refused;
  try {
    planned = co_await async::run_blocking(context.blocking, std::move(plan));
  } catch (const OpenRefused& e) {
    refused = route::api_error(e.status(), e.what());
  } catch (const std::exception& e) {
    // A failed blocking task (foreign code included).
    refused = route::api_error(http::Status::internal_server_error, e.what());
  }
  if (refused) co_return std::move(*refused);
  co_return co_await open_session(context, std::move(planned->working_dir), std::move(planned->command),
                                  std::move(planned->env), std::move(planned->kind), planned->port);
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Whatever escaped a blocking task, foreign code's errors included.
    return e.what();
  }
  return "blocking task failed";
}

}  // namespace zorvane::app::previews
