#include "functions.hpp"

#include "agent/prune.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"
#include "agent_runtime/worker/run_agent.hpp"
#include "agent_runtime/worker_spec.hpp"
#include "async/runtime.hpp"
#include "binding/convert.hpp"
#include "scripting/run_registration.hpp"
#include "scripting/world_artifacts.hpp"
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

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The session's connections, replays and runtime share the loop; file work goes to the pool.
constexpr std::size_t kWorkerBlockingThreads = 16;
// How long a session told to end by Ctrl+C gets to remove its socket and worker.json.
constexpr std::chrono::seconds kInterruptedWorkerWait{5};

}  // namespace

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
  scripting::record_recording(run_file, path, std::nullopt, format, replay_command,
                              scripting::RecordingTicks{first_tick, total_ticks, tick_rate, duration_ms});
  return binding::none();
}

PyObject* register_run(const binding::Args& args) {
  scripting::register_script_run(args.path(0));
  return binding::none();
}

PyObject* unregister_run(const binding::Args& args) {
  scripting::unregister_script_run(args.path(0));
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
