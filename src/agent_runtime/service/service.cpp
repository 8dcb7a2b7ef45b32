/*
 * Implements the session's start, stop and finish steps as coroutines, plus BlockingService, which
 * runs them to completion on a runtime it owns. start creates the run, prepares the agent,
 * launches it through the daemon while racing a cancel, then records the agent and registers the
 * run. Every exit after the run exists finishes it "stopped" or "failed". File work and other
 * blocking steps go through run_blocking on the given pool, and each race built with || runs on a
 * new strand. Stop and finish helpers run every step and report only the first failure.
 */
#include "agent_runtime/service/service.hpp"

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/client.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "daemon_api/client/async_client.hpp"
#include "daemon_api/client/async_launcher.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/status.hpp"
#include "json/codec.hpp"
#include "provider/registry/build_provider.hpp"
#include "run/agent_dir.hpp"
#include "run/agents.hpp"
#include "run/create.hpp"
#include "run/outcome.hpp"
#include "run/record.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <limits>

namespace zorvane::agent_runtime::service {

namespace {

namespace protocol = daemon_api::protocol;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Client = daemon_api::client::AsyncDaemonClient;

// Pause between stop requests in cancel_when_asked; kStopGrace is the grace lifecycle::stop_worker
// is given.
constexpr auto kCancelTick = 25ms;
constexpr auto kStopGrace = 5s;
// Relative to the agent directory; it is recorded as the agent's event log both at start and at
// finish.
constexpr std::string_view kEventLog = "runtime/live-events.jsonl";
// The runtime of a BlockingService.
constexpr std::size_t kLoopThreads = 2;
// Passed to async::start_runtime together with kLoopThreads in the BlockingService constructor.
constexpr std::size_t kBlockingThreads = 2;

// Finishes the run with the outcome, ignoring how that went: the start's own failure is the one
// reported.
async::Task<void> finish_quietly(asio::any_io_executor blocking, std::filesystem::path run_file, std::string run_id,
                                 std::string outcome) {
  auto finish = [run_file, run_id, outcome] { finish_run(run_file, run_id, outcome); };
  auto task = async::run_blocking(blocking, std::move(finish));
  // The attempt's result is discarded, so a failure to record the outcome or unregister never
  // replaces the error the caller is about to throw.
  co_await async::attempt<util::Error>(std::move(task));
}

async::Task<void> stop_quietly(daemon_api::paths::DaemonPaths paths, std::string id, std::filesystem::path agent_dir,
                               asio::any_io_executor blocking) {
  auto task = stop_runtime(std::move(paths), std::move(id), std::move(agent_dir), blocking);
  // Same as finish_quietly: a failure to stop is dropped in favour of the caller's own error.
  co_await async::attempt<util::Error>(std::move(task));
}

// The launch's answer: nothing once it succeeded, else the failure's text (a value: it is raced).
async::Task<std::optional<std::string>> await_launch(Client& client, protocol::LaunchAgentRequest request) {
  try {
    co_await client.request(std::move(request));
  } catch (const util::Error& error) {
    // Returning the text instead of throwing lets the || race below end normally with a failure
    // value.
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

// Once the start is cancelled, a stop of the session on a connection of its own, every 25 ms
// until the daemon says it stopped it (the launch may not be in its table yet). The text the
// launch wait ends with.
async::Task<std::string> cancel_when_asked(daemon_api::paths::DaemonPaths paths, std::string id,
                                           std::shared_ptr<StartCancel> cancel) {
  // If the launch answers first, || cancels this branch while it is still waiting here.
  co_await cancel->wait();
  std::optional<Client> client;
  try {
    // A connection of its own, because the launch's connection is still waiting for its reply.
    client.emplace(co_await Client::connect(paths));
  } catch (const util::Error& error) {
    co_return std::string(error.what());
  }
  for (;;) {
    try {
      protocol::StopRequest stop{protocol::StopRuntime{id}};
      // `stopped: false` means the daemon does not hold the runtime yet, so the loop sleeps and
      // asks again. Any error ends the loop, and its text becomes the start's failure.
      if ((co_await client->request(std::move(stop))).stopped) co_return std::string(lifecycle::kStartCancelled);
    } catch (const util::Error& error) {
      co_return std::string(error.what());
    }
    co_await async::sleep_for(kCancelTick);
  }
}

// Runs on a strand of its own (it waits with ||). An unanswered launch is abandoned with its
// connection.
async::Task<std::optional<std::string>> launch_or_cancel(Client& client, protocol::LaunchAgentRequest request,
                                                         daemon_api::paths::DaemonPaths paths, std::string id,
                                                         std::shared_ptr<StartCancel> cancel) {
  // || finishes with the first branch to complete and cancels the other. Index 0 holds the
  // launch's optional failure and index 1 the cancel's text, so a result of nullopt is the only
  // success.
  auto outcome = co_await (await_launch(client, std::move(request)) || cancel_when_asked(paths, id, cancel));
  if (auto* launched = std::get_if<0>(&outcome)) co_return *launched;
  co_return std::get<1>(outcome);
}

std::string read_run_text(const std::filesystem::path& run_file) {
  util::UniqueFd fd(::open(run_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw util::IoError::last_os_error();
  return util::read_to_end(fd.get());
}

// Each step is wrapped so that later steps still run after one fails. result keeps the first
// failure, and a failure the caller passed in takes precedence over all of them.
std::optional<std::string> finish_after_worker_now(const AgentRuntime& runtime, std::optional<std::string> result,
                                                   AgentPreparation& preparation) {
  const auto attempt = [&](auto step) {
    try {
      step();
    } catch (const util::Error& error) {
      if (!result) result = error.what();
    }
  };
  attempt([&] { preparation.refresh_transcripts(runtime.provider, runtime.agent_dir); });
  attempt([&] {
    run::refresh_agent_from_dir_with_workspace(
        runtime.run_file, runtime.agent_dir, runtime.workspace,
        run::RunAgentFields{runtime.id, runtime.provider, runtime.name, runtime.provider, runtime.model});
  });
  attempt([&] { run::record_agent_status(runtime.run_file, runtime.id, "stopped"); });
  attempt([&] { run::record_agent_events(runtime.run_file, runtime.id, runtime.agent_dir / kEventLog); });
  // The run is finished last, after the agent's status and events have been written.
  attempt([&] { finish_run(runtime.run_file, runtime.run_id, "stopped"); });
  return result;
}

void finish_discovered_now(const std::filesystem::path& run_file, const std::string& agent_id) {
  std::string text;
  try {
    // Read and parse failures throw before anything is written; after that point both steps below
    // always run.
    text = read_run_text(run_file);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to read agent run: ") + error.what());
  }
  std::string run_id;
  try {
    // The run id comes from the run file itself, because a discovered session has no AgentRuntime.
    run_id = json::decode<run::ZorvaneRun>(text).id;
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("failed to parse agent run: ") + error.what());
  }
  std::optional<std::string> failure;
  try {
    run::record_agent_status(run_file, agent_id, "stopped");
  } catch (const util::Error& error) {
    failure = error.what();
  }
  try {
    finish_run(run_file, run_id, "stopped");
  } catch (const util::Error& error) {
    if (!failure) failure = error.what();
  }
  // The status failure wins over the finish failure when both happen.
  if (failure) throw util::Error(*failure);
}

// Ctrl+C's failure as a value, for the race below.
async::Task<std::optional<std::string>> press_or_failure(std::shared_ptr<Interrupts> interrupts) {
  try {
    co_await interrupts->pressed();
  } catch (const util::Error& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

// A started session as a value a future can hold (an AgentRuntime has no empty state).
async::Task<std::optional<AgentRuntime>> start_for_blocking(AgentRuntimeOptions options, Progress progress,
                                                            std::shared_ptr<AgentPreparation> preparation,
                                                            asio::any_io_executor blocking) {
  // A fresh StartCancel that nothing can raise: a start through BlockingService is never
  // cancelled.
  co_return co_await start(std::move(options), std::make_shared<StartCancel>(), std::move(progress),
                           std::move(preparation), blocking);
}

async::Task<SessionEnd> race_end(AgentRuntime runtime, std::shared_ptr<Interrupts> interrupts) {
  auto first = co_await (wait_for_end(std::move(runtime)) || press_or_failure(std::move(interrupts)));
  // Index 0 means the worker ended first. Otherwise Ctrl+C completed first, either as a press
  // (nullopt) or as a monitoring failure, which is rethrown.
  if (first.index() == 0) co_return SessionEnd::Ended;
  if (const std::optional<std::string>& failure = std::get<1>(first)) throw util::Error(*failure);
  co_return SessionEnd::Interrupted;
}

}  // namespace

protocol::LaunchAgentRequest launch_request(AgentRuntimeSpec spec, std::string session_id, std::string provider,
                                            std::string title, std::optional<std::string> origin_terminal_id,
                                            std::optional<std::uint32_t> origin_process_id) {
  // Any session_id or provider the preparation put into the spec is overwritten here.
  spec.session_id = std::move(session_id);
  spec.provider = std::move(provider);
  protocol::LaunchAgentRequest request;
  request.title = std::move(title);
  request.spec = json::to_value(spec);
  request.origin_terminal_id = std::move(origin_terminal_id);
  request.origin_process_id = origin_process_id;
  return request;
}

void StartCancel::raise() {
  // raised_ is only read and written through changed_, which is what makes raising it from another
  // thread possible.
  changed_.update([this] { raised_ = true; });
}

bool StartCancel::raised() const {
  return changed_.locked([this] { return raised_; });
}

async::Task<void> StartCancel::wait() {
  co_await changed_.wait([this] { return raised_; });
}

std::string default_name(const std::filesystem::path& workspace) {
  // "/work/project/" names "project", as "/work/project" does.
  const std::filesystem::path trimmed =
      workspace.filename().empty() && workspace.has_relative_path() ? workspace.parent_path() : workspace;
  const std::string last = trimmed.filename().native();
  if (last.empty() || last == "." || last == ".." || !utf8::is_valid(last)) return "Agent";
  return last;
}

void finish_run(const std::filesystem::path& run_file, const std::string& run_id, const std::string& outcome) {
  std::optional<std::string> failure;
  try {
    // The unregister below is still attempted when recording the outcome fails.
    run::record_outcome(run_file, outcome, util::format_rfc3339_offset(std::chrono::system_clock::now()));
  } catch (const util::Error& error) {
    failure = error.what();
  }
  try {
    daemon_api::client::DaemonClientRegistrar registrar;
    daemon_api::client::unregister_run(registrar, run_id, run_file);
  } catch (const util::Error& error) {
    if (!failure) failure = error.what();
  }
  if (failure) throw util::Error(*failure);
}

async::Task<void> stop_runtime(daemon_api::paths::DaemonPaths paths, std::string runtime_id,
                               std::filesystem::path agent_dir, asio::any_io_executor blocking) {
  std::optional<std::string> daemon_failure;
  bool stopped = false;
  try {
    Client client = co_await Client::connect(paths);
    protocol::StopRequest request{protocol::StopRuntime{runtime_id}};
    stopped = (co_await client.request(std::move(request))).stopped;
  } catch (const util::Error& error) {
    daemon_failure = error.what();
  }
  // Either a connect or request failure, or `stopped: false`, falls through to the direct stop.
  if (stopped) co_return;
  // `stopped: false`: the daemon holds no such runtime (it lost it, or never had it), which says
  // nothing about whether the worker still runs.
  auto stop = [agent_dir] { lifecycle::stop_worker(agent_dir, kStopGrace); };
  auto task = async::run_blocking(blocking, std::move(stop));
  const async::Attempt<void> worker = co_await async::attempt<util::Error>(std::move(task));
  if (worker) co_return;
  // Example: a daemon failure "A" and a worker failure "B" give "A; B".
  if (daemon_failure) throw util::Error(*daemon_failure + "; " + worker.failure());
  throw util::Error(worker.failure());
}

async::Task<AgentRuntime> start(AgentRuntimeOptions options, std::shared_ptr<StartCancel> cancel, Progress progress,
                                std::shared_ptr<AgentPreparation> preparation, asio::any_io_executor blocking) {
  progress(kPreparingAgent);
  // default_name is evaluated even when a name is given, because value_or takes its argument
  // eagerly.
  const std::string name = options.name.value_or(default_name(options.workspace));
  auto create = [provider = options.provider, workspace = options.workspace, name] {
    // Only to learn that the name is known.
    provider::build_provider(provider, std::nullopt, false);
    run::CreateRunOptions run_options;
    run_options.slug_source = workspace;
    run_options.name = name;
    return run::create_run(run_options);
  };
  // A failure here propagates as is, since no run exists yet that would need finishing.
  const run::CreatedRun run = co_await async::run_blocking(blocking, std::move(create));
  const std::string cancelled(lifecycle::kStartCancelled);
  // Cancellation is only noticed between steps, so a cancel during run creation or preparation
  // takes effect after that step returns.
  if (cancel->raised()) {
    co_await finish_quietly(blocking, run.run_file, run.id, "stopped");
    throw util::Error(cancelled);
  }

  const std::filesystem::path agent_dir = run.run_dir / "agents" / options.provider;
  auto prepare = [preparation, request = PrepareRequest{options.provider, name, agent_dir, options.workspace,
                                                        run.run_file, options.version, options.install_policy}] {
    return preparation->prepare(request);
  };
  auto preparing = async::run_blocking(blocking, std::move(prepare));
  async::Attempt<AgentRuntimeSpec> prepared = co_await async::attempt<util::Error>(std::move(preparing));
  if (!prepared) {
    co_await finish_quietly(blocking, run.run_file, run.id, "failed");
    // A preparation failure finishes the run "failed" and rethrows that failure's text.
    throw util::Error(prepared.failure());
  }
  if (cancel->raised()) {
    co_await finish_quietly(blocking, run.run_file, run.id, "stopped");
    throw util::Error(cancelled);
  }
  progress(kConnectingToProvider);

  protocol::LaunchAgentRequest request = launch_request(std::move(*prepared), options.id, options.provider, name,
                                                        options.origin_terminal_id, options.origin_process_id);

  // One connection carries the launch and the run's registration.
  std::optional<Client> client;
  std::optional<std::string> failure;
  auto connecting = daemon_api::client::connect_or_start_async(options.paths, blocking);
  async::Attempt<Client> connected = co_await async::attempt<util::Error>(std::move(connecting));
  if (connected) {
    client.emplace(std::move(*connected));
    const auto executor = co_await asio::this_coro::executor;
    // The race runs on a new strand. client lives in this frame, which waits for the race, so the
    // reference stays valid.
    failure = co_await asio::co_spawn(async::new_strand(executor),
                                      launch_or_cancel(*client, std::move(request), options.paths, options.id, cancel),
                                      asio::use_awaitable);
  } else {
    failure = connected.failure();
  }
  if (failure) {
    // Once cancel is raised, the failure may be kStartCancelled from cancel_when_asked, and the
    // run ends "stopped"; otherwise it ends "failed".
    co_await finish_quietly(blocking, run.run_file, run.id, cancel->raised() ? "stopped" : "failed");
    throw util::Error(*failure);
  }
  // The launch succeeded but a cancel arrived, so the running worker must be stopped before the
  // run is finished.
  if (cancel->raised()) {
    co_await stop_quietly(options.paths, options.id, agent_dir, blocking);
    co_await finish_quietly(blocking, run.run_file, run.id, "stopped");
    throw util::Error(cancelled);
  }

  auto record = [run, options, name, agent_dir] {
    run::ConnectedAgent connected;
    connected.id = options.id;
    connected.name = options.provider;
    connected.run_name = name;
    connected.backend = options.provider;
    connected.dir = agent_dir;
    run::record_agent_connected_with_workspace(run.run_file, connected, options.workspace);
    run::record_agent_events(run.run_file, options.id, agent_dir / kEventLog);
  };
  auto recording = async::run_blocking(blocking, std::move(record));
  async::Attempt<void> recorded = co_await async::attempt<util::Error>(std::move(recording));
  std::optional<std::string> unrecorded;
  if (!recorded) {
    unrecorded = recorded.failure();
  } else {
    protocol::RegisterRunRequest registration = daemon_api::client::registration_request(
        run.id, run.run_file, protocol::RunTarget(protocol::RuntimeTarget{options.id}), std::nullopt);
    // Registration reuses the launch's connection.
    auto registering = client->request(std::move(registration));
    async::Attempt<protocol::RunResponse> registered = co_await async::attempt<util::Error>(std::move(registering));
    if (!registered) unrecorded = registered.failure();
  }
  // A recording or registration failure stops the worker that was already launched, so nothing is
  // left running for a run marked failed.
  if (unrecorded) {
    co_await stop_quietly(options.paths, options.id, agent_dir, blocking);
    co_await finish_quietly(blocking, run.run_file, run.id, "failed");
    throw util::Error(*unrecorded);
  }
  // model stays empty here; finish_after_worker_now passes it when refreshing the agent entry.
  co_return AgentRuntime{options.id,        name,   options.provider, "",           agent_dir,
                         options.workspace, run.id, run.run_file,     options.paths};
}

async::Task<std::optional<std::string>> finish_after_worker(AgentRuntime runtime, std::optional<std::string> result,
                                                            std::shared_ptr<AgentPreparation> preparation,
                                                            asio::any_io_executor blocking) {
  auto finish = [runtime = std::move(runtime), result = std::move(result), preparation] {
    return finish_after_worker_now(runtime, result, *preparation);
  };
  co_return co_await async::run_blocking(blocking, std::move(finish));
}

async::Task<void> stop(AgentRuntime runtime, std::shared_ptr<AgentPreparation> preparation,
                       asio::any_io_executor blocking) {
  auto stopping = stop_runtime(runtime.paths, runtime.id, runtime.agent_dir, blocking);
  // A stop failure becomes the starting result, so it takes precedence, but the finish steps still
  // run.
  const async::Attempt<void> stopped = co_await async::attempt<util::Error>(std::move(stopping));
  std::optional<std::string> result;
  if (!stopped) result = stopped.failure();
  result = co_await finish_after_worker(std::move(runtime), std::move(result), std::move(preparation), blocking);
  if (result) throw util::Error(*result);
}

async::Task<void> finish_ended(AgentRuntime runtime, std::shared_ptr<AgentPreparation> preparation,
                               asio::any_io_executor blocking) {
  const std::optional<std::string> result =
      co_await finish_after_worker(std::move(runtime), std::nullopt, std::move(preparation), blocking);
  if (result) throw util::Error(*result);
}

async::Task<void> finish_discovered(std::filesystem::path run_file, std::string agent_id,
                                    asio::any_io_executor blocking) {
  auto finish = [run_file = std::move(run_file), agent_id = std::move(agent_id)] {
    finish_discovered_now(run_file, agent_id);
  };
  co_await async::run_blocking(blocking, std::move(finish));
}

async::Task<void> wait_for_end(AgentRuntime runtime) {
  try {
    // A refused connect is caught below and counts as the worker having ended.
    worker::WorkerClient client = co_await worker::WorkerClient::connect(socket_path(runtime.agent_dir));
    // After the last possible seq: the worker sends its ready frame and nothing more, and closes
    // the connection when it ends.
    co_await client.attach(std::numeric_limits<std::uint64_t>::max());
    // next_frame returns false once the worker closes the connection, which marks the end.
    while (co_await client.next_frame()) {
    }
  } catch (const util::Error&) {
    // A refused or broken connection: the worker is gone.
  }
}

// Shared with the signal handler through a weak_ptr, so a handler that runs after the Interrupts
// is destroyed does nothing.
struct Interrupts::State {
  explicit State(asio::any_io_executor executor) : signals(std::move(executor), SIGINT) {}
  asio::signal_set signals;
  async::Condition changed;
  bool pressed = false;
  std::optional<std::string> failure;
};

Interrupts::Interrupts(asio::any_io_executor executor) {
  try {
    state_ = std::make_shared<State>(std::move(executor));
  } catch (const boost::system::system_error& error) {
    throw util::Error(std::string("failed to monitor Ctrl+C: ") + error.code().message());
  }
  // A single wait is armed, and its result stays in State, so a press that comes before pressed()
  // is called is not lost.
  state_->signals.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& error, int) {
    // operation_aborted comes from the cancel in the destructor and is not a failure.
    if (error == asio::error::operation_aborted) return;
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    state->changed.update([&] {
      if (error) {
        state->failure = error.message();
      } else {
        state->pressed = true;
      }
    });
  });
}

Interrupts::~Interrupts() {
  boost::system::error_code ignored;
  // The error code is ignored because a destructor must not throw.
  state_->signals.cancel(ignored);
}

async::Task<void> Interrupts::pressed() {
  // The local copy keeps State alive across the suspension even if the Interrupts object is
  // destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  co_await state->changed.wait([&] { return state->pressed || state->failure.has_value(); });
  // failure is read only when no press was recorded, so a press wins even if both are set.
  if (!state->pressed) throw util::Error("failed to monitor Ctrl+C: " + *state->failure);
}

async::Task<SessionEnd> wait_for_end_or_interrupt(AgentRuntime runtime, std::shared_ptr<Interrupts> interrupts) {
  const auto executor = co_await asio::this_coro::executor;
  // A new strand because race_end waits with ||.
  co_return co_await asio::co_spawn(async::new_strand(executor), race_end(std::move(runtime), std::move(interrupts)),
                                    asio::use_awaitable);
}

BlockingService::BlockingService(bool catch_interrupts) {
  runtime_ = async::start_runtime(kLoopThreads, kBlockingThreads, "failed to create session runtime: ");
  // Without catch_interrupts, interrupts_ stays empty.
  if (catch_interrupts) interrupts_ = std::make_shared<Interrupts>(runtime_->executor());
}

// Ctrl+C is let go while the loop still runs.
BlockingService::~BlockingService() { interrupts_.reset(); }

AgentRuntime BlockingService::start(AgentRuntimeOptions options, const Progress& progress,
                                    AgentPreparation& preparation) {
  // Borrowed: this call outlives the task.
  std::shared_ptr<AgentPreparation> borrowed(std::shared_ptr<AgentPreparation>(), &preparation);
  // The optional is dereferenced directly: start_for_blocking either returns a value or throws.
  return *runtime_->block_on([&](asio::any_io_executor blocking) {
    return start_for_blocking(std::move(options), progress, borrowed, blocking);
  });
}

void BlockingService::stop(const AgentRuntime& runtime, AgentPreparation& preparation) {
  std::shared_ptr<AgentPreparation> borrowed(std::shared_ptr<AgentPreparation>(), &preparation);
  runtime_->block_on([&](asio::any_io_executor blocking) { return service::stop(runtime, borrowed, blocking); });
}

void BlockingService::finish_ended(const AgentRuntime& runtime, AgentPreparation& preparation) {
  std::shared_ptr<AgentPreparation> borrowed(std::shared_ptr<AgentPreparation>(), &preparation);
  runtime_->block_on(
      [&](asio::any_io_executor blocking) { return service::finish_ended(runtime, borrowed, blocking); });
}

SessionEnd BlockingService::wait_for_end_or_interrupt(const AgentRuntime& runtime) {
  // interrupts_ is empty unless the service was built with catch_interrupts.
  return runtime_->block_on(
      [&](asio::any_io_executor) { return service::wait_for_end_or_interrupt(runtime, interrupts_); });
}

}  // namespace zorvane::agent_runtime::service
