/*
 * Launches, prompts and stops a structured agent session by one of two routes, chosen on each call
 * by agent_control_configured. On the direct route, the runtime spec is prepared here, the daemon
 * launches it (and is started if none answers), and prompts go straight to the worker socket. On
 * the other route, the agent control proxy receives the agent's raw settings and launches the
 * runtime itself. runtime/worker.json in the agent directory is the shared state: it is read to
 * refuse a second session and to find which session a stop should target. A stop first asks for
 * the runtime to be stopped by id, and it falls back to stopping the worker with the grace period.
 */
#include "scripting/structured_session.hpp"

#include "agent/prepare_runtime.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/unix_peer.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/service/service.hpp"
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/status.hpp"
#include "json/codec.hpp"
#include "scripting/daemon_route.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/shell_quote.hpp"
#include "util/uuid.hpp"
#include "world_lifecycle/world_run.hpp"

#include <algorithm>

namespace zorvane::scripting {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace {

using namespace std::chrono_literals;

// How long the worker socket may take to accept the peer check's connection.
constexpr auto kPeerCheckLimit = 2s;

// Either OAuth token variable counts only when its value is non-empty; an empty one is treated as
// absent.
bool has_oauth_token(const Pairs& env) {
  return std::any_of(env.begin(), env.end(), [](const auto& pair) {
    return (pair.first == "ANTHROPIC_OAUTH_TOKEN" || pair.first == "CLAUDE_CODE_OAUTH_TOKEN") && !pair.second.empty();
  });
}

StartedSession start_direct(const Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                            const Pairs& env, const world::SandboxConfig& sandbox, const std::string& session_id) {
  agent::AgentStartOptions options = start_options(agent, env, agent.cells->run_file.get(), sandbox);
  options.initial_prompt = initial_prompt;
  options.system_prompt = system_prompt;
  options.structured = true;
  agent_runtime::AgentRuntimeSpec spec = agent::prepare_agent_runtime(options);
  // With such a token present, the spec's unset list is replaced by CLAUDE_CONFIG_DIR alone;
  // without one, the spec keeps whatever prepare_agent_runtime set.
  if (has_oauth_token(env)) spec.unset_env = {"CLAUDE_CONFIG_DIR"};
  // The directory and events path are copied out here because spec is moved into the launch
  // request on the next lines.
  const fs::path agent_dir = spec.agent_dir;
  const fs::path events_file = spec.runtime_dir / "live-events.jsonl";
  protocol::LaunchAgentRequest request =
      agent_runtime::service::launch_request(std::move(spec), session_id, agent.provider, agent.effective_run_name());
  daemon_api::client::DaemonClient client = connect_or_start_daemon(daemon_api::paths::DaemonPaths::discover());
  client.request(std::move(request));
  // Nothing from the daemon's answer is used; the id returned is the session_id the caller chose
  // and the request carried.
  return StartedSession{session_id, agent_dir, events_file};
}

StartedSession start_through_agent_control(const Agent& agent, const std::string& initial_prompt,
                                           const std::string& system_prompt, const Pairs& env) {
  // The proxy prepares the runtime itself, so it gets the agent's raw settings, with every path
  // made absolute against this process's current directory.
  protocol::LaunchAgentRuntimeRequest request;
  request.title = agent.effective_run_name();
  request.name = agent.effective_run_name();
  request.provider = agent.provider;
  if (agent.binary) request.binary = util::absolute_from_current_dir(*agent.binary);
  request.version = agent.version;
  request.install_policy = agent.install;
  request.agent_dir = util::absolute_from_current_dir(agent.dir);
  if (agent.workspace_dir) request.workspace_dir = util::absolute_from_current_dir(*agent.workspace_dir);
  request.environment_connection_id = agent.cells->environment_connection_id.get();
  request.model = agent.model;
  request.permission_mode = agent.permission_mode;
  request.initial_prompt = initial_prompt;
  request.system_prompt = system_prompt;
  request.auto_continue_prompt = agent.auto_continue_prompt;
  request.env = env;
  if (const auto run_file = agent.cells->run_file.get()) request.run_file = util::absolute_from_current_dir(*run_file);
  request.extra_args = agent.extra_args;
  request.bare = agent.bare;
  const fs::path agent_dir = request.agent_dir;
  const auto launched = daemon_api::client::expect_answer_kind<protocol::LaunchAgentResponse>(
      daemon_request(std::move(request)), "agent control proxy returned an invalid launch response");
  // The proxy's runtime id becomes the session id, and the events file is taken to be
  // runtime/live-events.jsonl under the agent directory.
  return StartedSession{launched.runtime.runtime_id, agent_dir, agent_dir / "runtime" / "live-events.jsonl"};
}

// The daemon may be told to stop the session only when worker.json describes the process that
// serves the worker socket; otherwise the file names someone else's session.
bool worker_file_is_true(const fs::path& agent_dir, const agent_runtime::WorkerMetadata& metadata) {
  const fs::path socket = agent_runtime::socket_path(agent_dir);
  try {
    const util::UniqueFd stream = agent_runtime::lifecycle::connect_within(socket, kPeerCheckLimit);
    // A peer that is not the recorded pid means the file names a process that does not serve this
    // socket; a failure to connect within kPeerCheckLimit, or any other util::Error, also counts
    // as false.
    if (daemon_api::client::peer_process_id(stream.get()) != static_cast<pid_t>(metadata.pid)) return false;
    agent_runtime::lifecycle::verify_worker(metadata, socket);
    return true;
  } catch (const util::Error&) {
    return false;
  }
}

}  // namespace

std::optional<ActiveWorker> read_active_worker(const fs::path& agent_dir) {
  const fs::path file = agent_dir / "runtime" / agent_runtime::kWorkerMetadataFile;
  std::error_code error;
  // symlink_status makes a dangling link count as present, so it is read and fails loudly; any
  // other stat failure reads as no worker.
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  agent_runtime::WorkerMetadata metadata;
  try {
    // Read failures carry the given prefix and pass through unchanged. Any other message gets its
    // first "x: " part replaced, so "x: missing pid" becomes "invalid active worker metadata:
    // missing pid".
    metadata = agent_runtime::lifecycle::read_worker_metadata(file, "failed to read active worker metadata: ");
  } catch (const util::Error& failure) {
    const std::string text = failure.what();
    if (text.starts_with("failed to read")) throw;
    throw util::Error("invalid active worker metadata: " + text.substr(text.find(": ") + 2));
  }
  // On the direct route, a worker.json whose socket takes no connection is stale and ignored.
  // Inside a sandbox, the file alone counts.
  if (!daemon_api::client::agent_control_configured() &&
      !agent_runtime::lifecycle::can_connect(agent_runtime::socket_path(agent_dir))) {
    return std::nullopt;
  }
  return ActiveWorker{std::move(metadata), agent_dir};
}

StartedSession start_structured_session(const Agent& agent, const std::string& initial_prompt,
                                        const std::string& system_prompt, const Pairs& env,
                                        const world::SandboxConfig& sandbox, const std::string& session_id) {
  // The check runs before a route is chosen, so both routes refuse while a session is active; a
  // worker.json that cannot be read or parsed also stops the launch.
  if (read_active_worker(agent.dir)) {
    throw util::Error("an Zorvane session is already active for " + agent.dir.string());
  }
  if (daemon_api::client::agent_control_configured())
    return start_through_agent_control(agent, initial_prompt, system_prompt, env);
  return start_direct(agent, initial_prompt, system_prompt, env, sandbox, session_id);
}

bool request_runtime_stop(const std::string& runtime_id) noexcept {
  try {
    daemon_api::client::DaemonClient client =
        daemon_api::client::DaemonClient::connect(daemon_api::paths::DaemonPaths::discover());
    // A reply saying the runtime was not stopped yields false, exactly like a connection failure
    // or refusal.
    return client.request(protocol::StopRequest{protocol::StopRuntime{runtime_id}}).stopped;
  } catch (const std::exception&) {
    // No daemon or proxy, a refusal, or the runtime is over: the caller stops what is left.
    return false;
  }
}

void send_structured_prompt(const fs::path& agent_dir, const std::string& text) {
  // The command and its uuid are built once, then sent either straight to the worker socket or,
  // JSON-encoded, inside a proxy request.
  const agent_runtime::RuntimeCommand command(agent_runtime::command::SendMessage{text, util::new_uuid()});
  if (!daemon_api::client::agent_control_configured()) {
    agent_runtime::lifecycle::send_command(agent_dir, command);
    return;
  }
  protocol::AgentRuntimeCommandRequest request;
  request.agent_dir = util::absolute_from_current_dir(agent_dir);
  request.command = json::to_value(command);
  daemon_api::client::expect_answer_kind<protocol::answer::AgentCommand>(
      daemon_request(std::move(request)), "agent control proxy returned an invalid command response");
}

AgentStartResult structured_start_result(const StartedSession& session, const Agent& agent) {
  AgentStartResult result;
  result.runtime = "zorvane";
  result.session_id = session.session_id;
  result.agent_dir = session.agent_dir;
  result.events_file = session.events_file;
  // With a run file that has a parent, the attach command names that directory, shell-quoted so a
  // path with spaces stays one argument; otherwise it is just "zorvane app".
  result.attach_command = "zorvane app";
  const std::optional<fs::path> run_file = agent.cells->run_file.get();
  if (run_file && !run_file->parent_path().empty()) {
    result.attach_command += " " + util::shell_quote(run_file->parent_path().string());
  }
  return result;
}

bool structured_stop(const fs::path& agent_dir, std::chrono::milliseconds grace,
                     const std::optional<std::string>& launched) {
  // When the stop by the launched id fails, worker.json is not consulted; control drops straight
  // to stopping the worker.
  if (launched) {
    if (request_runtime_stop(*launched)) return true;
  } else {
    std::optional<agent_runtime::WorkerMetadata> metadata;
    try {
      // The empty prefix is enough here because any read error is swallowed below.
      metadata = agent_runtime::lifecycle::read_worker_metadata(
          agent_dir / "runtime" / agent_runtime::kWorkerMetadataFile, "");
    } catch (const util::Error&) {
      // No readable file: the worker is stopped directly.
    }
    // The id sent is worker.json's session_id, which on the direct route equals the daemon's
    // runtime id.
    if (metadata && (daemon_api::client::agent_control_configured() || worker_file_is_true(agent_dir, *metadata)) &&
        request_runtime_stop(metadata->session_id)) {
      return true;
    }
  }
  // Reached when no stop by id succeeded; the caller gets the outcome of stopping the worker
  // itself within the grace period.
  return agent_runtime::lifecycle::stop_worker(agent_dir, grace);
}

}  // namespace zorvane::scripting
