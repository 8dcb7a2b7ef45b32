#include "agent_runtime/service/service.hpp"

#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "daemon/client/async_client.hpp"
#include "daemon/client/client_registrar.hpp"
#include "daemon/client/executable.hpp"
#include "daemon/client/launcher.hpp"
#include "daemon/protocol/agent.hpp"
#include "daemon/protocol/status.hpp"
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
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>

#include <chrono>

namespace zorvane::agent_runtime::service {

namespace {

namespace asio = boost::asio;
namespace protocol = daemon::protocol;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kCancelTick = 25ms;
constexpr auto kStopGrace = 5s;
constexpr std::string_view kEventLog = "runtime/live-events.jsonl";
// One runtime per exchange with the daemon, dropped after it.
constexpr std::size_t kLoopThreads = 2;
constexpr std::size_t kBlockingThreads = 2;

// Finishes the run with the outcome, ignoring how that went.
void finish_quietly(const std::filesystem::path& run_file, const std::string& run_id, const std::string& outcome) {
  try {
    finish_run(run_file, run_id, outcome);
  } catch (const util::Error&) {
    // the start's own failure is the one reported
  }
}

void stop_quietly(const daemon::paths::DaemonPaths& paths, const std::string& id, const std::filesystem::path& dir) {
  try {
    stop_runtime(paths, id, dir);
  } catch (const util::Error&) {
    // the start's own failure is the one reported
  }
}

// Runs `step` on a runtime of its own, which is dropped before this returns. Throws
// async::RuntimeStartError "failed to create daemon client: {}" when the runtime cannot be built,
// or what the step throws.
template <class F>
auto on_own_runtime(F step) {
  return async::start_runtime(kLoopThreads, kBlockingThreads, "failed to create daemon client: ")
      ->block_on(std::move(step));
}

// The launch's answer: nothing once it succeeded, else the failure's text.
async::Task<std::optional<std::string>> await_launch(daemon::client::AsyncDaemonClient& client,
                                                     protocol::LaunchAgentRequest request) {
  try {
    // Named before the await: g++ 12 destroys a temporary argument of an awaited call twice.
    protocol::RequestBody body = std::move(request);
    protocol::ResponseBody answer = co_await client.exchange(std::move(body));
    daemon::client::expect_answer<protocol::LaunchAgentResponse>(std::move(answer),
                                                                 "daemon returned an invalid agent launch response");
  } catch (const util::Error& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

// Every 25 ms while the flag is raised, a stop of the session on a connection of its own, until
// the daemon says it stopped it. The text the launch wait ends with.
async::Task<std::string> cancel_when_asked(daemon::paths::DaemonPaths paths, std::string id,
                                           const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) {
      try {
        auto client = co_await daemon::client::AsyncDaemonClient::connect(paths);
        protocol::RequestBody body = protocol::StopRequest{protocol::StopRuntime{id}};
        const protocol::ResponseBody answer = co_await client.exchange(std::move(body));
        if (const auto* stopped = std::get_if<protocol::StopResponse>(&answer)) {
          if (stopped->stopped) co_return std::string(lifecycle::kStartCancelled);
        } else if (const auto* error = std::get_if<protocol::ErrorResponse>(&answer)) {
          co_return error->message;
        } else {
          co_return std::string("invalid daemon cancellation response");
        }
      } catch (const util::Error& error) {
        co_return std::string(error.what());
      }
    }
    co_await async::sleep_for(kCancelTick);
  }
}

// Launch wait: a daemon for the paths, the launch on one connection, cancellation on others.
async::Task<std::optional<std::string>> launch_wait(daemon::paths::DaemonPaths paths,
                                                    protocol::LaunchAgentRequest request,
                                                    const std::atomic<bool>& cancel, asio::any_io_executor blocking) {
  try {
    auto ensure = [paths] { daemon::client::ensure_with_executable(paths, daemon::client::find_zorvane_executable()); };
    co_await async::run_blocking(blocking, std::move(ensure));
  } catch (const util::Error& error) {
    co_return std::string(error.what());
  }
  std::optional<daemon::client::AsyncDaemonClient> client;
  try {
    client.emplace(co_await daemon::client::AsyncDaemonClient::connect(paths));
  } catch (const util::Error& error) {
    co_return std::string(error.what());
  }
  const std::string id = json::decode_value<AgentRuntimeSpec>(request.spec).session_id;
  auto outcome = co_await (await_launch(*client, std::move(request)) || cancel_when_asked(paths, id, cancel));
  // An unanswered launch is abandoned with its connection.
  if (auto* launched = std::get_if<0>(&outcome)) co_return *launched;
  co_return std::get<1>(outcome);
}

std::string read_run_text(const std::filesystem::path& run_file) {
  util::UniqueFd fd(::open(run_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw util::IoError::last_os_error();
  return util::read_to_end(fd.get());
}

}  // namespace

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
    run::record_outcome(run_file, outcome, util::format_rfc3339_offset(std::chrono::system_clock::now()));
  } catch (const util::Error& error) {
    failure = error.what();
  }
  try {
    daemon::client::DaemonClientRegistrar registrar;
    daemon::client::unregister_run(registrar, run_id, run_file);
  } catch (const util::Error& error) {
    if (!failure) failure = error.what();
  }
  if (failure) throw util::Error(*failure);
}

void stop_runtime(const daemon::paths::DaemonPaths& paths, const std::string& runtime_id,
                  const std::filesystem::path& agent_dir) {
  auto exchange = [paths, runtime_id](asio::any_io_executor) -> async::Task<std::optional<std::string>> {
    try {
      auto client = co_await daemon::client::AsyncDaemonClient::connect(paths);
      protocol::RequestBody body = protocol::StopRequest{protocol::StopRuntime{runtime_id}};
      const protocol::ResponseBody answer = co_await client.exchange(std::move(body));
      if (std::holds_alternative<protocol::StopResponse>(answer)) co_return std::nullopt;
      if (const auto* error = std::get_if<protocol::ErrorResponse>(&answer)) co_return error->message;
      co_return std::string("invalid daemon stop response");
    } catch (const util::Error& error) {
      co_return std::string(error.what());
    }
  };
  const std::optional<std::string> daemon_failure = on_own_runtime(std::move(exchange));
  if (!daemon_failure) return;
  try {
    lifecycle::stop_worker(agent_dir, kStopGrace);
  } catch (const util::Error& error) {
    throw util::Error(*daemon_failure + "; " + error.what());
  }
}

AgentRuntime start(AgentRuntimeOptions options, const std::atomic<bool>& cancel,
                   const std::function<void(std::string_view)>& progress, AgentPreparation& preparation) {
  progress(kPreparingAgent);
  // Only to learn that the name is known.
  provider::build_provider(options.provider, std::nullopt, false);
  const std::string name = options.name.value_or(default_name(options.workspace));
  run::CreateRunOptions run_options;
  run_options.slug_source = options.workspace;
  run_options.name = name;
  const run::CreatedRun run = run::create_run(run_options);
  const auto cancelled = [&] {
    finish_quietly(run.run_file, run.id, "stopped");
    return util::Error(std::string(lifecycle::kStartCancelled));
  };
  if (cancel.load()) throw cancelled();

  const std::filesystem::path agent_dir = run.run_dir / "agents" / options.provider;
  PreparedAgent prepared;
  try {
    prepared = preparation.prepare(PrepareRequest{options.provider, name, agent_dir, options.workspace, run.run_file,
                                                  options.version, options.install_policy});
  } catch (const util::Error&) {
    finish_quietly(run.run_file, run.id, "failed");
    throw;
  }
  if (cancel.load()) throw cancelled();
  progress(kConnectingToProvider);

  AgentRuntimeSpec spec;
  spec.session_id = options.id;
  spec.provider = options.provider;
  spec.agent_dir = prepared.agent_dir;
  spec.workspace_dir = prepared.workspace_dir;
  spec.runtime_dir = prepared.runtime_dir;
  spec.manifest_file = prepared.manifest_file;
  spec.provider_home_dir = prepared.provider_home_dir;
  spec.record_workspace = prepared.record_workspace;
  spec.command = prepared.command;
  protocol::LaunchAgentRequest request;
  request.title = name;
  request.spec = json::to_value(spec);
  request.origin_terminal_id = options.origin_terminal_id;
  request.origin_process_id = options.origin_process_id;

  auto wait = [paths = options.paths, request, &cancel](asio::any_io_executor blocking) {
    return launch_wait(paths, request, cancel, std::move(blocking));
  };
  const std::optional<std::string> failure = on_own_runtime(std::move(wait));
  if (failure) {
    finish_quietly(run.run_file, run.id, cancel.load() ? "stopped" : "failed");
    throw util::Error(*failure);
  }
  if (cancel.load()) {
    stop_quietly(options.paths, options.id, agent_dir);
    throw cancelled();
  }
  try {
    run::ConnectedAgent connected;
    connected.id = options.id;
    connected.name = options.provider;
    connected.run_name = name;
    connected.backend = options.provider;
    connected.dir = agent_dir;
    run::record_agent_connected_with_workspace(run.run_file, connected, options.workspace);
    run::record_agent_events(run.run_file, options.id, agent_dir / kEventLog);
    daemon::client::DaemonClientRegistrar registrar;
    daemon::client::register_run(registrar, run.id, run.run_file,
                                 protocol::RunTarget(protocol::RuntimeTarget{options.id}), std::nullopt);
  } catch (const util::Error&) {
    stop_quietly(options.paths, options.id, agent_dir);
    finish_quietly(run.run_file, run.id, "failed");
    throw;
  }
  return AgentRuntime{options.id,        name,   options.provider, "",           agent_dir,
                      options.workspace, run.id, run.run_file,     options.paths};
}

void finish_after_worker(const AgentRuntime& runtime, std::optional<std::string>& result,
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
  attempt([&] { finish_run(runtime.run_file, runtime.run_id, "stopped"); });
}

void stop(const AgentRuntime& runtime, AgentPreparation& preparation) {
  std::optional<std::string> result;
  try {
    stop_runtime(runtime.paths, runtime.id, runtime.agent_dir);
  } catch (const util::Error& error) {
    result = error.what();
  }
  finish_after_worker(runtime, result, preparation);
  if (result) throw util::Error(*result);
}

void finish_ended(const AgentRuntime& runtime, AgentPreparation& preparation) {
  std::optional<std::string> result;
  finish_after_worker(runtime, result, preparation);
  if (result) throw util::Error(*result);
}

void finish_discovered(const std::filesystem::path& run_file, const std::string& agent_id) {
  std::string text;
  try {
    text = read_run_text(run_file);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to read agent run: ") + error.what());
  }
  std::string run_id;
  try {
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
  if (failure) throw util::Error(*failure);
}

}  // namespace zorvane::agent_runtime::service
