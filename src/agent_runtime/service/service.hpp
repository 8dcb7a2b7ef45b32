#pragma once

// The client side of one structured session: start creates its run, prepares the agent, has the
// daemon launch the worker and registers the run; stop and the finishing operations end it.
// Every operation is a task on the caller's executor (an event loop of the web app, say) that
// runs its blocking steps (files, the agent's preparation, the worker's stop) on the `blocking`
// pool it is given; BlockingService runs them for a caller without a loop (the command line).
// Failures are util::Error with the text a caller shows.

#include "agent_runtime/launch_records.hpp"
#include "async/asio.hpp"
#include "async/condition.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "vocabulary/install_policy.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::async {
class Runtime;
}

namespace zorvane::agent_runtime::service {

namespace asio = boost::asio;

struct AgentRuntimeOptions {
  std::filesystem::path workspace;
  daemon_api::paths::DaemonPaths paths;
  std::string provider;
  std::optional<std::string> version;
  // The session id: the launch's `session_id`, the daemon's runtime id, the agent's id in its run.
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> origin_terminal_id;
  std::optional<std::uint32_t> origin_process_id;
  vocabulary::InstallPolicy install_policy = vocabulary::InstallPolicy::Prompt;
};

// A started session, for stop and the finishing operations.
struct AgentRuntime {
  std::string id;
  std::string name;
  std::string provider;
  std::string model;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace;
  std::string run_id;
  std::filesystem::path run_file;
  daemon_api::paths::DaemonPaths paths;
};

// What the agent's preparation is asked for.
struct PrepareRequest {
  std::string provider;
  std::string name;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace;
  std::filesystem::path run_file;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install_policy = vocabulary::InstallPolicy::Prompt;
};

// Laying out an agent for a structured start and copying its transcripts back: the agent launcher
// provides them. Both block; the service calls them on its blocking pool.
class AgentPreparation {
 public:
  virtual ~AgentPreparation() = default;
  // Resolves or installs the provider's program and builds the launch spec of its structured
  // session: every field but the session's identity (`session_id`, `provider`), which the
  // service sets. May ask on the terminal. Throws util::Error.
  virtual AgentRuntimeSpec prepare(const PrepareRequest& request) = 0;
  // Copies the agent's transcripts into its directory. Throws util::Error.
  virtual void refresh_transcripts(const std::string& provider, const std::filesystem::path& agent_dir) = 0;
};

// The daemon's `launch_agent` for a prepared session: the runtime record completed with the session's
// identity (`session_id`, also the daemon's runtime id, and `provider`). The one way every
// launcher (this service, the Python module, the agent control proxy) builds it.
daemon_api::protocol::LaunchAgentRequest launch_request(AgentRuntimeSpec spec, std::string session_id,
                                                        std::string provider, std::string title,
                                                        std::optional<std::string> origin_terminal_id = std::nullopt,
                                                        std::optional<std::uint32_t> origin_process_id = std::nullopt);

// Asks a start to give up. Raised from any thread (not from a signal handler); never lowered.
class StartCancel {
 public:
  void raise();
  bool raised() const;
  // Completes once raised.
  async::Task<void> wait();

 private:
  mutable async::Condition changed_;
  bool raised_ = false;
};

// Hears the start's progress texts, in order, on the caller's executor.
using Progress = std::function<void(std::string_view)>;

// The texts `start` gives its progress sink, in order.
inline constexpr std::string_view kPreparingAgent = "Preparing agent\u2026";
inline constexpr std::string_view kConnectingToProvider = "Connecting to agent provider\u2026";

// Starts a session (see the file comment). The launch and the run's registration go over one
// daemon connection; a daemon is started only when none answers. A raised `cancel` ends the start
// with "session start cancelled", the run finished "stopped"; any other failure after the run
// exists finishes it "failed" and stops what was launched.
async::Task<AgentRuntime> start(AgentRuntimeOptions options, std::shared_ptr<StartCancel> cancel, Progress progress,
                                std::shared_ptr<AgentPreparation> preparation, asio::any_io_executor blocking);

// Stops the session (stop_runtime) and finishes its run (finish_after_worker); the first failure
// is thrown once every step ran.
async::Task<void> stop(AgentRuntime runtime, std::shared_ptr<AgentPreparation> preparation,
                       asio::any_io_executor blocking);
// Finishes the run of a session whose worker has ended.
async::Task<void> finish_ended(AgentRuntime runtime, std::shared_ptr<AgentPreparation> preparation,
                               asio::any_io_executor blocking);
// Refreshes the agent's entry, marks it stopped, records its event log and finishes the run
// "stopped"; every step runs. Gives the first failure: `result` when given, else the steps' own.
async::Task<std::optional<std::string>> finish_after_worker(AgentRuntime runtime, std::optional<std::string> result,
                                                            std::shared_ptr<AgentPreparation> preparation,
                                                            asio::any_io_executor blocking);
// Finishes the run of a session another process started. Throws util::Error: "failed to read
// agent run: {}", "failed to parse agent run: {}" (nothing changed then), or the first failure.
async::Task<void> finish_discovered(std::filesystem::path run_file, std::string agent_id,
                                    asio::any_io_executor blocking);
// A stop through the daemon. When the daemon cannot be asked, or answers that it holds no such
// runtime (`stopped: false`), the worker is stopped directly (lifecycle::stop_worker: its
// recorded pid and start ticks), so no worker runs on after a stop. Throws util::Error: the
// worker's failure, or "{daemon}; {worker}" when the daemon could not be asked either.
async::Task<void> stop_runtime(daemon_api::paths::DaemonPaths paths, std::string runtime_id,
                               std::filesystem::path agent_dir, asio::any_io_executor blocking);

// Completes once the session's worker has ended: its socket refuses or closes the connection
// (a crash too). Never throws.
async::Task<void> wait_for_end(AgentRuntime runtime);

// Ctrl+C (SIGINT) caught on an executor from construction on; a press before a wait is kept.
class Interrupts {
 public:
  // Throws util::Error "failed to monitor Ctrl+C: {}".
  explicit Interrupts(asio::any_io_executor executor);
  ~Interrupts();
  // Completes at the first press. Throws util::Error "failed to monitor Ctrl+C: {}".
  async::Task<void> pressed();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class SessionEnd { Interrupted, Ended };

// Waits for the worker's end or Ctrl+C, whichever comes first. Throws as Interrupts::pressed.
async::Task<SessionEnd> wait_for_end_or_interrupt(AgentRuntime runtime, std::shared_ptr<Interrupts> interrupts);

// The service for a caller without an event loop: each call runs its task on a runtime this
// object owns, built once (two loop threads, two blocking threads) and dropped with it. Never
// call it from a thread that drives a loop.
class BlockingService {
 public:
  // With `catch_interrupts`, Ctrl+C is caught from now on (a press during the start is kept for
  // wait_for_end_or_interrupt) instead of ending the process. Throws util::Error "failed to create
  // session runtime: {}" or Interrupts' failure.
  explicit BlockingService(bool catch_interrupts = false);
  ~BlockingService();

  AgentRuntime start(AgentRuntimeOptions options, const Progress& progress, AgentPreparation& preparation);
  void stop(const AgentRuntime& runtime, AgentPreparation& preparation);
  void finish_ended(const AgentRuntime& runtime, AgentPreparation& preparation);
  // Only with catch_interrupts.
  SessionEnd wait_for_end_or_interrupt(const AgentRuntime& runtime);

 private:
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<Interrupts> interrupts_;
};

// Records the outcome with the time now and unregisters the run; the outcome's failure first.
// Blocks.
void finish_run(const std::filesystem::path& run_file, const std::string& run_id, const std::string& outcome);
// The workspace's last component when it is UTF-8 and not empty, else "Agent".
std::string default_name(const std::filesystem::path& workspace);

}  // namespace zorvane::agent_runtime::service
