/*
 * Serves a sandboxed agent's requests about nested agents. prepare_nested_agent maps the sandbox
 * paths in a launch request to host paths and checks the directory, any environment connection,
 * the workspace and the binary. It then starts a control proxy for the child, prepares its runtime
 * with the sandbox forced on and writes the requested environment to a runtime file that the
 * sandboxed command sources before exec. Only after all of that succeeds does it take the
 * environment connection out of its registry. nested_agent_command routes a command to the runtime
 * id registered for the child's directory, and stop_children shuts the proxies, asks the daemon to
 * stop each runtime and falls back to stopping workers directly.
 */
#include "agent_control/proxy/nested_agents.hpp"

#include "agent/prepare_runtime.hpp"
#include "agent_control/resources/sandbox_paths.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/service/service.hpp"
#include "agent_runtime/socket_path.hpp"
#include "ascii/ascii.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "sandbox/network.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"
#include "util/shell_quote.hpp"
#include "util/thread.hpp"
#include "util/uuid.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace zorvane::agent_control::proxy {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using resources::canonical_or_throw;
using resources::ensure_nested_agent_dir;
using resources::map_sandbox_path;
using resources::map_sandbox_value;
using resources::starts_with_components;

namespace {

// Requested variables with this prefix are dropped silently; the launch sets its own socket and
// token variables instead.
constexpr std::string_view kControlVariablePrefix = "ZORVANE_AGENT_CONTROL_";
constexpr std::chrono::seconds kChildWorkerGrace{5};
// The sandbox roots the agent writes to: a program there is the agent's own.
constexpr std::array<std::string_view, 3> kAgentProgramRoots = {"/workspace", "/runtime", "/home/agent"};

bool regular_file_at(const fs::path& path) {
  // stat follows links, so a link to a regular file also counts.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The environment connection the launch names, checked to have been made for its directory.
void check_environment_connection(EnvironmentRegistry& environments, const std::string& id, const fs::path& agent_dir) {
  // The entry is only checked here, not taken; it is removed later, once the launch is prepared,
  // so a failed launch leaves it registered.
  std::lock_guard lock(environments.mutex);
  const auto found = environments.entries.find(id);
  if (found == environments.entries.end()) throw util::Error("nested environment connection is unavailable");
  if (found->second.agent_dir != agent_dir) {
    throw util::Error("nested environment connection belongs to a different child agent");
  }
}

PendingEnvironmentConnection take_environment_connection(EnvironmentRegistry& environments, const std::string& id) {
  std::lock_guard lock(environments.mutex);
  auto found = environments.entries.find(id);
  if (found == environments.entries.end()) throw util::Error("nested environment connection is unavailable");
  PendingEnvironmentConnection connection = std::move(found->second);
  environments.entries.erase(found);
  return connection;
}

std::optional<fs::path> nested_workspace(const std::optional<fs::path>& requested, const AgentControlConfig& config) {
  if (!requested) return std::nullopt;
  const fs::path host = map_sandbox_path(*requested, config);
  const fs::path workspace = canonical_or_throw(config.controlled_workspace, "failed to resolve controlled workspace");
  // Both sides are canonical, so a link inside the workspace cannot lead the check outside it; the
  // message says /workspace for the controlled workspace's host path.
  fs::path nested = canonical_or_throw(host, "failed to resolve nested workspace");
  std::error_code error;
  if (!fs::is_directory(nested, error) || !starts_with_components(nested, workspace)) {
    throw util::Error("explicit nested agent workspace must be a directory under /workspace");
  }
  return nested;
}

bool is_variable_name(const std::string& name) {
  // Rejects names such as "", "1A" or "A-B".
  if (name.empty() || ascii::is_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii::is_alnum(c) || c == '_'; });
}

}  // namespace

std::string nested_environment_script(const protocol::StringPairs& requested, const AgentControlConfig& config) {
  std::string script;
  for (const auto& [name, value] : requested) {
    if (name.starts_with(kControlVariablePrefix)) continue;
    if (!is_variable_name(name)) throw util::Error("nested agent environment name is not a variable name: " + name);
    // Each request entry gives one line in request order, for example export FOO='…' with the
    // mapped value quoted. One bad name throws, and the whole script is lost.
    script += "export " + name + "=" + util::shell_quote(map_sandbox_value(value, config)) + "\n";
  }
  return script;
}

void source_inside_sandbox(vocabulary::ProviderCommand& command) {
  const auto program = sandbox::guest_command(command.args);
  if (program == command.args.end()) throw util::Error("nested agent command is not sandboxed");
  const std::string source = ". /runtime/" + std::string(kNestedEnvFile) + " && exec \"$@\"";
  command.args.insert(program, {"/bin/sh", "-c", source, "sh"});
}

std::optional<fs::path> lookup_provider_binary(const std::string& name, const AgentControlConfig& config) {
  // The scan runs from the back, so the last configured entry for a name wins.
  for (auto it = config.provider_binaries.rbegin(); it != config.provider_binaries.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::optional<fs::path> find_host_binary(const std::optional<fs::path>& preferred, const std::string& program) {
  // A configured path is returned as is, without checking that it exists.
  if (preferred) return preferred;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // An empty PATH entry gives a bare relative name; for example, PATH "/usr/bin:" tries
    // /usr/bin/x and then x.
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (regular_file_at(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool agent_supplied_binary(const fs::path& binary) {
  return std::any_of(kAgentProgramRoots.begin(), kAgentProgramRoots.end(),
                     [&](std::string_view root) { return starts_with_components(binary, root); });
}

fs::path resolve_nested_agent_binary(const fs::path& binary, const AgentControlConfig& config) {
  if (agent_supplied_binary(binary)) return map_sandbox_path(binary, config);
  if (starts_with_components(binary, "/sandbox-bin")) {
    std::vector<std::string> names;
    // Empty parts are skipped, so /sandbox-bin/claude gives the names "sandbox-bin" and "claude",
    // while /sandbox-bin/a/b gives three names and falls through to the error.
    for (const fs::path& part : binary.relative_path()) {
      if (!part.empty()) names.push_back(part.native());
    }
    if (names.size() == 2 && utf8::is_valid(names[1]) && names[1] != "." && names[1] != "..") {
      // The configured binary for that name comes first; otherwise PATH is searched on the host.
      const std::optional<fs::path> found = find_host_binary(lookup_provider_binary(names[1], config), names[1]);
      if (!found) throw util::Error("nested agent provider binary " + names[1] + " was not found on the host");
      return *found;
    }
  }
  throw util::Error("nested agent binary " + utf8::lossy_path(binary) +
                    " must be under /workspace, /runtime, /home/agent, or /sandbox-bin");
}

PreparedLaunch prepare_nested_agent(const protocol::LaunchAgentRuntimeRequest& request,
                                    const AgentControlConfig& config, EnvironmentRegistry& environments) {
  const fs::path agent_dir = map_sandbox_path(request.agent_dir, config);
  // The directory is checked before anything is started for it.
  ensure_nested_agent_dir(agent_dir, config);
  if (request.environment_connection_id) {
    check_environment_connection(environments, *request.environment_connection_id, agent_dir);
  }
  const std::optional<fs::path> workspace = nested_workspace(request.workspace_dir, config);
  std::optional<fs::path> binary;
  // An explicit binary is resolved. With neither a binary nor a version, the configured binary for
  // the provider is used, if any. With a version, the binary stays unset.
  if (request.binary) {
    binary = resolve_nested_agent_binary(*request.binary, config);
  } else if (!request.version) {
    binary = lookup_provider_binary(request.provider, config);
  }
  std::optional<fs::path> run_file;
  if (request.run_file) run_file = map_sandbox_path(*request.run_file, config);

  // The child's proxy inherits the parent's CLI, provider binaries and sandbox settings; its
  // workspace defaults to agent_dir/workspace.
  AgentControlConfig nested =
      AgentControlConfig::for_agent_dir(config.daemon_paths, agent_dir, workspace.value_or(agent_dir / "workspace"));
  nested.cli_executable = config.cli_executable;
  nested.provider_binaries = config.provider_binaries;
  nested.sandbox = config.sandbox;
  nested.run_file = run_file;
  AgentControlProxy proxy = start_agent_control_proxy(std::move(nested));

  agent::AgentStartOptions options;
  options.provider = request.provider;
  options.name = request.name;
  options.dir = agent_dir;
  options.model = request.model;
  options.permission_mode = request.permission_mode;
  options.initial_prompt = request.initial_prompt;
  options.system_prompt = request.system_prompt;
  options.auto_continue_prompt = request.auto_continue_prompt;
  // The script is built before preparation, so a bad name fails before the runtime is prepared.
  const std::string env_script = nested_environment_script(request.env, config);
  // These two are the only variables passed through the options; the requested ones reach the
  // child through the sourced file.
  options.env = {{std::string(kSocketVariable), std::string(kSandboxSocket)},
                 {std::string(kTokenFileVariable), std::string(kSandboxTokenFile)}};
  options.extra_args = request.extra_args;
  if (binary) options.binary = binary->native();
  options.workspace_dir = workspace;
  options.run_file = run_file;
  options.sandbox_settings = config.sandbox;
  options.version = request.version;
  options.bare = request.bare;
  // Structured, sandboxed and non-interactive are forced whatever the request says.
  options.structured = true;
  options.sandbox = true;
  options.install = request.install_policy;
  options.interactive = false;
  // Set only for a requested binary under a root the agent can write.
  options.agent_supplied_binary = request.binary && agent_supplied_binary(*request.binary);
  // A failure here drops the nested proxy with the exception.
  agent_runtime::AgentRuntimeSpec spec = agent::prepare_agent_runtime(options);
  spec.unset_env.clear();
  spec.owner.reset();
  // A nested agent's workspace is part of the run like any other agent's.
  spec.record_workspace = true;
  // This throws if the prepared command has no sandboxed guest program.
  source_inside_sandbox(spec.command);
  try {
    // The file is written within runtime/ with mode exactly 0600, since it holds the requested
    // environment.
    util::write_file_within(agent_dir / "runtime", agent_dir / "runtime" / kNestedEnvFile, env_script,
                            util::AtomicWrite{.mode = 0600, .exact_mode = true});
  } catch (const util::IoError& error) {
    throw util::Error("failed to write nested agent environment: " + std::string(error.what()));
  }

  std::optional<PendingEnvironmentConnection> environment;
  if (request.environment_connection_id) {
    // Taken only now, so every earlier failure leaves the connection registered.
    environment = take_environment_connection(environments, *request.environment_connection_id);
  }
  std::string session_id = util::new_uuid();
  // The child owns the proxy from here on; dropping it ends the child's control capability.
  ControlledChild child{spec.agent_dir, std::move(environment), std::move(proxy)};
  daemon_api::protocol::LaunchAgentRequest launch =
      agent_runtime::service::launch_request(std::move(spec), session_id, request.provider, request.title);
  return PreparedLaunch{std::move(session_id), std::move(launch), std::move(child)};
}

protocol::AgentCommandRequest nested_agent_command(const protocol::AgentRuntimeCommandRequest& request,
                                                   const AgentControlConfig& config, ChildRegistry& children) {
  const fs::path agent_dir = map_sandbox_path(request.agent_dir, config);
  ensure_nested_agent_dir(agent_dir, config);
  const fs::path metadata_file = agent_dir / "runtime/worker.json";
  agent_runtime::WorkerMetadata metadata;
  try {
    metadata = agent_runtime::lifecycle::read_worker_metadata(metadata_file, "");
  } catch (const util::Error& error) {
    const std::string text = error.what();
    constexpr std::string_view kInvalid = "invalid worker metadata: ";
    // The reader's "invalid worker metadata: " prefix is rewritten; for example, "invalid worker
    // metadata: x" becomes "nested agent worker metadata is invalid: x". Any other error is
    // reported as unavailable.
    if (text.starts_with(kInvalid)) {
      throw util::Error("nested agent worker metadata is invalid: " + text.substr(kInvalid.size()));
    }
    throw util::Error("nested agent worker metadata is unavailable: " + text);
  }
  const std::string mismatch = "nested agent worker metadata does not match its directory";
  // worker.json must name this directory's own socket; otherwise it is refused with the mismatch
  // message.
  if (!agent_runtime::lifecycle::same_path_components(metadata.socket, agent_runtime::socket_path(agent_dir))) {
    throw util::Error(mismatch);
  }
  // The runtime is the child launched for this directory, whatever worker.json names.
  std::lock_guard lock(children.mutex);
  // This is a linear search under the registry's lock; the first child whose directory matches
  // gives the runtime id.
  for (const auto& [runtime_id, child] : children.entries) {
    if (agent_runtime::lifecycle::same_path_components(child.agent_dir, agent_dir)) {
      return protocol::AgentCommandRequest{runtime_id, request.command};
    }
  }
  throw util::Error(mismatch);
}

std::set<std::string> stop_controlled_children(const daemon_api::paths::DaemonPaths& paths,
                                               const std::vector<std::pair<std::string, ControlledChild>>& children) {
  std::set<std::string> stopped;
  try {
    daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
    for (const auto& entry : children) {
      const protocol::ResponseBody answer =
          client.exchange(protocol::StopRequest{protocol::StopTarget{protocol::StopRuntime{entry.first}}});
      const auto* stop = std::get_if<protocol::StopResponse>(&answer);
      if (stop != nullptr && stop->stopped) stopped.insert(entry.first);
    }
  } catch (const util::Error&) {
    // Any error, from connecting or from one exchange, discards even confirmed stops, so
    // stop_children then falls back to stop_worker for every child.
    return {};
  }
  return stopped;
}

void revoke_child_capability(ControlledChild child) {
  // The proxy moves into a shared owner that the thread's lambda copies. Resetting the caller's
  // copy below leaves the thread with the last reference, so the proxy is destroyed on that
  // thread.
  auto proxy = std::make_shared<AgentControlProxy>(std::move(child.proxy));
  std::optional<util::Thread> cleanup;
  try {
    cleanup = util::Thread::start("zorvane-agent-control-child-cleanup", 0, [proxy]() mutable { proxy.reset(); });
  } catch (const util::IoError& error) {
    // Its shutdown blocks on the daemon: never on the caller's thread, so on one that is left to run.
    std::thread([proxy]() mutable { proxy.reset(); }).detach();
    throw util::Error(std::string("failed to start child capability cleanup: ") + error.what());
  }
  proxy.reset();
  // join reports true when the thread's body panicked.
  if (cleanup->join()) throw util::Error("child capability cleanup panicked");
}

void stop_children(const daemon_api::paths::DaemonPaths& paths,
                   std::vector<std::pair<std::string, ControlledChild>> children) {
  // Every proxy is shut down first, so the children lose their control capability before they are
  // stopped.
  for (auto& entry : children) entry.second.proxy.shutdown();
  const std::set<std::string> stopped = stop_controlled_children(paths, children);
  for (const auto& [runtime_id, child] : children) {
    if (stopped.contains(runtime_id)) continue;
    try {
      (void)agent_runtime::lifecycle::stop_worker(child.agent_dir, kChildWorkerGrace);
    } catch (const util::Error&) {
      // Nothing more can be done for it here; the shutdown goes on with the others.
    }
  }
}

}  // namespace zorvane::agent_control::proxy
