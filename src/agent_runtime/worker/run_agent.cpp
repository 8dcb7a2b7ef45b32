/*
 * Runs one worker session as a chain of awaited steps. Blocking file and process work goes to the
 * separate blocking executor. run_agent prepares the socket files, optionally starts a workspace
 * recorder, and wraps run_session in an attempt so the recorder is stopped whether the session
 * succeeds or fails. run_session builds the broadcast, event channel, command queue and persister,
 * starts the provider runtime, waits for readiness, publishes metadata, then races the runtime's
 * end, the owner's exit, persister failure and the accept loop. After the race it drains the log
 * first and the clients second, each within a bound, and only then rethrows any failure.
 */
#include "agent_runtime/worker/run_agent.hpp"

#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/files.hpp"
#include "agent_runtime/worker/owner.hpp"
#include "agent_runtime/worker/readiness.hpp"
#include "agent_runtime/worker/serve_client.hpp"
#include "agent_runtime/worker/waits.hpp"
#include "async/accept.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "util/error.hpp"
#include "util/error_code.hpp"
#include "util/process_info.hpp"
#include "workspace/recorder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace zorvane::agent_runtime::worker {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using OwnedSocket = daemon_api::socket::OwnedSocket;

// Start-up steps 1 to 7: the runtime directory, the socket directory, the socket itself.
std::shared_ptr<OwnedSocket> prepare_files(const AgentRuntimeSpec& spec, const std::filesystem::path& socket,
                                           const std::filesystem::path& metadata,
                                           const asio::any_io_executor& executor) {
  std::error_code error;
  std::filesystem::create_directories(spec.runtime_dir, error);
  if (error) throw util::Error("failed to create worker runtime directory: " + util::os_error_text(error.value()));
  prepare_socket_root(socket);
  struct stat info {};
  // The stat call first means a socket that does not exist is not an error, and ENOENT is
  // tolerated in case the path vanishes between the two calls; binding onto an existing path would
  // fail.
  if (::stat(socket.c_str(), &info) == 0 && ::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    throw util::Error("failed to remove stale worker socket: " + util::os_error_text(errno));
  }
  std::shared_ptr<OwnedSocket> bound;
  try {
    bound = daemon_api::socket::bind_owned_socket(executor, socket);
  } catch (const util::IoError& failure) {
    throw util::Error("failed to bind worker socket " + socket.string() + ": " + failure.what());
  }
  // A missing metadata file is fine; any other unlink error aborts start-up after the socket is
  // already bound.
  if (::unlink(metadata.c_str()) != 0 && errno != ENOENT) {
    throw util::Error("failed to remove stale worker metadata: " + util::os_error_text(errno));
  }
  return bound;
}

using async::sleep_for;

// Completes once the owner is gone, checking once a second from now on; never without an owner.
async::Task<void> owner_gone(std::optional<ProcessIdentity> owner, asio::any_io_executor blocking) {
  for (;;) {
    if (owner) {
      // The identity is copied into the lambda because the check runs on the blocking executor.
      auto check = [identity = *owner] { return process_is_alive(identity); };
      if (!co_await async::run_blocking(blocking, std::move(check))) co_return;
      co_await sleep_for(std::chrono::seconds(1));
    } else {
      // With no owner this loops in day-long sleeps forever, so in the race it never wins and ends
      // only by cancellation.
      co_await sleep_for(std::chrono::hours(24));
    }
  }
}

// Accepts until accepting fails for good, serving each connection on a strand of its own. Running
// out of descriptors for a moment pauses accepting; it does not end the session.
async::Task<std::string> accept_connections(std::shared_ptr<OwnedSocket> socket, ClientContext context) {
  // Each connection's ActiveCount entry exists before its coroutine is spawned, so
  // let_clients_finish counts it even if it has not started yet.
  auto serve = [&context](OwnedSocket::Acceptor::protocol_type::socket stream) {
    async::ActiveCount::Entry entry(context.connections);
    const asio::any_io_executor strand = stream.get_executor();
    asio::co_spawn(strand, serve_client(std::move(stream), context, std::move(entry)), asio::detached);
  };
  const boost::system::error_code error = co_await async::accept_loop(socket->listener(), serve, {});
  // The accept error becomes a string so it sits in the session's race as a distinct alternative.
  co_return std::string("worker socket accept failed: ") + util::io_error_from(error).what();
}

// The cancellation signal is shared with the completion handler, which keeps it alive for as long
// as the spawned task is bound to its slot.
struct Running {
  async::Watch<TaskEnd> end;
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

// Runs the runtime's task on its own, reporting its end.
Running spawn_runtime(const asio::any_io_executor& executor, async::Task<void> task) {
  Running running;
  auto report = [end = running.end, keep = running.cancel](std::exception_ptr failure) mutable {
    // ended is true on every outcome; failure stays empty only when the task returned normally.
    TaskEnd outcome{true, std::nullopt};
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        // The runtime is the provider's code: anything may escape it.
        outcome.failure = error.what();
      } catch (...) {
        outcome.failure = "unknown failure";
      }
    }
    end.send(std::move(outcome));
  };
  // Binding the slot lets run_session cancel the runtime with a terminal signal if readiness
  // fails.
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(running.cancel->slot(), std::move(report)));
  return running;
}

// A runtime that ends publishes its closing status last: the persister logs and sends what was
// published before it stops, within a bound.
async::Task<void> log_final_events(EventPersister& persister) {
  persister.finish();
  co_await (persister.ended() || sleep_for(kFinalEventsWait));
  // cancel runs whether the persister ended or the bound passed, so one still writing after
  // kFinalEventsWait is stopped.
  persister.cancel();
}

// The clients get what the session sent last before the worker ends: the broadcast's close ends
// each connection once it has written everything, within a bound.
async::Task<void> let_clients_finish(const EventBroadcast& broadcast, async::ActiveCount& connections) {
  broadcast.close();
  co_await (connections.none_active() || sleep_for(kFinalEventsWait));
}

// Start-up steps 10 to 19 and serving, once the files exist.
async::Task<void> run_session(const AgentRuntimeSpec& spec, const ProviderRuntimes& runtimes,
                              asio::any_io_executor blocking, std::shared_ptr<OwnedSocket> socket,
                              const RuntimeFiles& files) {
  const auto executor = co_await asio::this_coro::executor;
  const std::filesystem::path log = spec.runtime_dir / kEventLogFile;
  auto first = [log] { return next_sequence(log); };
  // Reading the log on the blocking executor yields the sequence number to continue from, so new
  // events number on after those already logged.
  const std::uint64_t first_seq = co_await async::run_blocking(blocking, std::move(first));

  EventBroadcast broadcast(kEventBroadcastCapacity);
  auto [publisher, queue] = event_channel();
  CommandQueue commands(kCommandQueueCapacity);
  const WorkerMetadata metadata{kWorkerProtocolVersion,
                                static_cast<std::uint32_t>(::getpid()),
                                static_cast<std::int32_t>(::getpgrp()),
                                util::process_start_ticks(::getpid()),
                                spec.session_id,
                                spec.provider,
                                socket->path()};
  EventPersister persister(log, queue, broadcast, first_seq, executor, blocking);
  // Read only until ready, then let go, so it holds no events back.
  std::optional<EventBroadcast::Receiver> ready_events(broadcast.subscribe());

  const auto start = runtimes.find(spec.provider);
  if (start == runtimes.end()) {
    // The socket was already bound and nothing will serve it, so it is removed before failing.
    files.remove_socket();
    throw util::Error("structured runtime provider '" + spec.provider + "' is not available");
  }
  std::optional<StartedRuntime> started;
  try {
    started.emplace(start->second(spec, std::move(publisher), commands.receiver(), blocking));
  } catch (const util::Error&) {
    files.remove_socket();
    throw;
  }
  // The runtime is running before readiness is awaited; its end is watched through runtime.end.
  Running runtime = spawn_runtime(executor, std::move(started->task));

  auto ready = [&]() -> async::Task<void> {
    co_await wait_for_provider_ready(spec.provider, kReadyLimit, runtime.end, *ready_events, persister.end_watch());
  };
  // attempt turns a util::Error into a failed result so the cleanup below runs before rethrowing.
  const async::Attempt<void> readiness = co_await async::attempt<util::Error>(ready);
  ready_events.reset();
  if (!readiness) {
    // Terminal cancellation asks the runtime task to stop; its completion handler still reports
    // its end.
    runtime.cancel->emit(asio::cancellation_type::terminal);
    files.remove_socket();
    throw util::Error(readiness.failure());
  }

  std::string announced;
  try {
    announced = json::to_pretty(metadata);
  } catch (const json::EncodeError& error) {
    throw util::Error(error.what());
  }
  const std::filesystem::path metadata_path = spec.runtime_dir / kWorkerMetadataFile;
  // The metadata file is written only after readiness succeeds.
  auto announce = [metadata_path, announced] { write_owner_only(metadata_path, announced); };
  co_await async::run_blocking(blocking, std::move(announce));

  ClientContext context{broadcast, commands, log, spec.session_id, spec.provider, started->resolver, blocking};
  // The count is copied out because the context is moved into accept_connections, and the count is
  // still needed after the race.
  const std::shared_ptr<async::ActiveCount> connections = context.connections;
  // Variant indices: 0 runtime ended, 1 owner gone, 2 persister failure text, 3 accept failure
  // text.
  auto outcome = co_await (task_ended(runtime.end) || owner_gone(spec.owner, blocking) ||
                           persister_failed(persister.end_watch()) || accept_connections(socket, std::move(context)));

  // An accept failure throws at once, without the shutdown and drain steps below.
  if (auto* accept_failure = std::get_if<3>(&outcome)) throw util::Error(*accept_failure);
  std::optional<std::string> failure;
  if (auto* ended = std::get_if<0>(&outcome)) {
    // The runtime has already ended here, so it gets no shutdown command; a clean end leaves
    // failure empty.
    if (ended->failure) failure = spec.provider + " runtime task failed: " + *ended->failure;
  } else {
    // The owner is gone or the log cannot be written: ask the runtime to end, and give it a while.
    auto shut_down = [&]() -> async::Task<void> {
      RuntimeCommand shutdown{command::Shutdown{}};
      co_await commands.send(std::move(shutdown));
      co_await task_ended(runtime.end);
    };
    // Sending the command and waiting for the end are together bounded by kShutdownWait, 5
    // seconds; past it the session moves on anyway.
    co_await (shut_down() || sleep_for(kShutdownWait));
    // A departed owner yields no failure, so the worker exits cleanly after draining.
    if (auto* log_failure = std::get_if<2>(&outcome)) failure = *log_failure;
  }
  // The log drains before the broadcast closes, so events the persister sends out while finishing
  // still reach connected clients.
  co_await log_final_events(persister);
  co_await let_clients_finish(broadcast, *connections);
  // The failure is thrown only after both drains, so clients still get the session's last events.
  if (failure) throw util::Error(*failure);
}

}  // namespace

async::Task<void> run_agent(AgentRuntimeSpec spec, const ProviderRuntimes& runtimes, asio::any_io_executor blocking) {
  const auto executor = co_await asio::this_coro::executor;
  const std::filesystem::path socket_file = socket_path(spec.agent_dir);
  const std::filesystem::path metadata = spec.runtime_dir / kWorkerMetadataFile;
  auto prepare = [&spec, socket_file, metadata, executor] {
    return prepare_files(spec, socket_file, metadata, executor);
  };
  // Directory creation, unlinking and binding run on the blocking executor; the lambda's reference
  // to spec holds because the call is awaited.
  const std::shared_ptr<OwnedSocket> socket = co_await async::run_blocking(blocking, std::move(prepare));
  const RuntimeFiles files(socket, metadata);

  std::optional<workspace::WorkspaceRecorderHandle> recorder;
  if (spec.record_workspace) {
    auto start = [&spec] {
      // The result is either a recorder handle or an error string, returned through a shared
      // pointer from the blocking executor.
      return std::make_shared<std::variant<workspace::WorkspaceRecorderHandle, std::string>>(
          workspace::start_workspace_recorder(workspace::WorkspaceRecorderConfig::for_workspace(
              spec.session_id, spec.provider, spec.workspace_dir, spec.agent_dir)));
    };
    const auto started = co_await async::run_blocking(blocking, std::move(start));
    if (auto* failure = std::get_if<std::string>(started.get())) throw util::Error(*failure);
    recorder.emplace(std::move(std::get<workspace::WorkspaceRecorderHandle>(*started)));
  }

  auto session = [&]() -> async::Task<void> { co_await run_session(spec, runtimes, blocking, socket, files); };
  // attempt catches the session's util::Error so the recorder is stopped on both outcomes before
  // the failure is rethrown.
  const async::Attempt<void> result = co_await async::attempt<util::Error>(session);
  if (recorder) {
    auto stop = [&recorder] { std::move(*recorder).stop(); };
    co_await async::run_blocking(blocking, std::move(stop));
  }
  if (!result) throw util::Error(result.failure());
}

}  // namespace zorvane::agent_runtime::worker
