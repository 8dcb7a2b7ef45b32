#include "functions.hpp"

#include "agent/prune.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"
#include "agent_runtime/worker/run_agent.hpp"
#include "agent_runtime/worker_spec.hpp"
#include "async/runtime.hpp"
#include "binding/convert.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/client_registrar.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "run/recordings.hpp"
#include "run/store.hpp"
#include "scripting/daemon_route.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"
#include "world_lifecycle/world_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

namespace zorvane::python {

using scripting::daemon_request;
using scripting::resolve_absolute_path;
using scripting::through_agent_control;

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
namespace asio = boost::asio;

namespace {

// The session's connections, replays and runtime share the loop; file work goes to the pool.
constexpr std::size_t kWorkerBlockingThreads = 16;
// How long a session told to end by Ctrl+C gets to remove its socket and worker.json.
constexpr std::chrono::seconds kInterruptedWorkerWait{5};

}  // namespace

fs::path resolve_run_path(const fs::path& run_file, const fs::path& path) {
  if (path.is_absolute()) return path;
  const fs::path parent = run_file.parent_path();
  if (parent.empty() || parent == run_file) {
    throw util::Error("run file '" + run_file.string() + "' has no parent directory");
  }
  return parent / path;
}

PyObject* default_system_prompt(const binding::Args&) {
  return binding::to_python(std::string(world_lifecycle::kWorldAgentSystemPrompt));
}

PyObject* reconstructable_workspace_names(const binding::Args&) {
  return binding::to_python(std::vector<std::string>(agent::kReconstructableWorkspaceNames.begin(),
                                                     agent::kReconstructableWorkspaceNames.end()));
}

PyObject* record_recording(const binding::Args& args) {
  const fs::path run_file = args.path(0);
  const fs::path path = args.path(1);
  const std::string format = args.text(2);
  const std::vector<std::string> replay_command = args.text_list(3);
  const auto first_tick = args.optional_u64(4);
  const auto total_ticks = args.optional_u64(5);
  const auto tick_rate = args.optional_u32(6);
  const auto duration_ms = args.optional_u64(7);
  const fs::path recording = resolve_run_path(run_file, path);
  run::record_recording(run_file, recording, std::nullopt, format, replay_command);
  const int given = !!first_tick + !!total_ticks + !!tick_rate + !!duration_ms;
  if (given == 0) return binding::none();
  if (given != 4) throw util::Error("recording info requires first_tick, total_ticks, tick_rate, and duration_ms");
  run::record_recording_info(run_file, recording,
                             run::RunRecordingInfo{*first_tick, *total_ticks, *tick_rate, *duration_ms});
  return binding::none();
}

PyObject* register_run(const binding::Args& args) {
  const fs::path run_file = args.path(0);
  if (through_agent_control()) {
    daemon_api::client::expect_answer_kind<protocol::RunResponse>(
        daemon_request(protocol::RegisterAgentRunRequest{resolve_absolute_path(run_file)}),
        "agent control proxy returned an invalid run registration response");
    return binding::none();
  }
  const run::ZorvaneRun run = run::load(run_file);
  if (run.id.empty()) throw util::Error("run id must not be empty");
  const pid_t pid = ::getpid();
  if (!util::signal_reaches(pid)) throw util::Error("process " + std::to_string(pid) + " is not running");
  daemon_api::client::DaemonClientRegistrar registrar;
  daemon_api::client::register_run(registrar, run.id, run_file,
                                   protocol::RunTarget(protocol::ProcessTarget{static_cast<std::uint32_t>(pid), 0}),
                                   std::nullopt);
  return binding::none();
}

PyObject* unregister_run(const binding::Args& args) {
  const fs::path run_file = args.path(0);
  if (through_agent_control()) {
    daemon_api::client::expect_answer_kind<protocol::UnregisterRunResponse>(
        daemon_request(protocol::UnregisterAgentRunRequest{resolve_absolute_path(run_file)}),
        "agent control proxy returned an invalid run removal response");
    return binding::none();
  }
  const run::ZorvaneRun run = run::load(run_file);
  if (run.id.empty()) return binding::none();
  daemon_api::client::DaemonClientRegistrar registrar;
  daemon_api::client::unregister_run(registrar, run.id, run_file);
  return binding::none();
}

PyObject* session_worker_main(const binding::Args& args) {
  const std::string session_id = args.text(0);
  std::optional<agent_runtime::AgentRuntimeSpec> spec;
  {
    binding::ReleasedLock released;
    spec = agent_runtime::read_worker_spec(STDIN_FILENO, session_id);
  }
  // Python's own signal handling stays: Ctrl+C is heard between waits and cancels the session,
  // which removes its socket and worker.json on the way out.
  const auto cancel = std::make_shared<asio::cancellation_signal>();
  const std::size_t loop_threads = std::max(2u, std::thread::hardware_concurrency());
  std::unique_ptr<async::Runtime> runtime =
      async::start_runtime(loop_threads, kWorkerBlockingThreads, "failed to start session runtime: ");
  std::optional<asio::strand<asio::any_io_executor>> strand(asio::make_strand(runtime->executor()));
  std::future<void> done = asio::co_spawn(
      *strand,
      agent_runtime::worker::run_agent(std::move(*spec), agent_runtime::worker::worker_runtimes(), runtime->blocking()),
      asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  // The strand goes before the loop it belongs to; whatever still runs is dropped with the runtime.
  const auto finish = [&] {
    strand.reset();
    runtime.reset();
  };
  binding::wait_interruptibly(
      [&](std::chrono::milliseconds slice) { return done.wait_for(slice) == std::future_status::ready; },
      [&] {
        asio::post(*strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
        done.wait_for(kInterruptedWorkerWait);
        finish();
      });
  {
    binding::ReleasedLock released;
    finish();
  }
  done.get();
  return binding::none();
}

}  // namespace zorvane::python
