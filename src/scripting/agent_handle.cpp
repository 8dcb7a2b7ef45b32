/*
 * Turns an Agent into the launcher's start and stop options, and into the environment each
 * operation runs with. described_by fills the fields both option types share.
 */
#include "scripting/agent_handle.hpp"

#include "util/error.hpp"

#include <algorithm>

namespace zorvane::scripting {

void require_agent_dir(const std::filesystem::path& dir) {
  if (dir.empty())
    throw util::Error("agent dir is not set; pass Agent(dir=...) or connect the agent to a started World");
}

namespace {

// What a start and a stop both take from the agent.
template <class Options>
Options described_by(const Agent& agent, Pairs env) {
  Options options;
  options.provider = agent.provider;
  options.name = agent.effective_run_name();
  options.dir = agent.dir;
  options.model = agent.model;
  options.permission_mode = agent.permission_mode;
  options.auto_continue_prompt = agent.auto_continue_prompt;
  options.env = std::move(env);
  options.extra_args = agent.extra_args;
  if (agent.binary) options.binary = agent.binary->string();
  options.bare = agent.bare;
  options.sandbox = agent.sandbox;
  return options;
}

}  // namespace

agent::AgentStartOptions start_options(const Agent& agent, Pairs env, std::optional<std::filesystem::path> run_file,
                                       world::SandboxConfig sandbox) {
  auto options = described_by<agent::AgentStartOptions>(agent, std::move(env));
  options.workspace_dir = agent.workspace_dir;
  options.run_file = std::move(run_file);
  options.sandbox_settings = std::move(sandbox);
  options.version = agent.version;
  options.install = agent.install;
  return options;
}

agent::AgentStopOptions stop_options(const Agent& agent, Pairs env) {
  auto options = described_by<agent::AgentStopOptions>(agent, std::move(env));
  // A stop adds only the multiplexer; start-only fields such as the workspace and the install
  // policy stay out.
  options.multiplexer = agent.runtime;
  return options;
}

Pairs agent_operation_env(const Agent& agent, Pairs call_env) {
  Pairs env = agent.cells->world_environment.get();
  // Call pairs are appended after the world's, so a call pair with the same key comes after the
  // world's pair rather than replacing it.
  env.insert(env.end(), std::make_move_iterator(call_env.begin()), std::make_move_iterator(call_env.end()));
  if (agent.provider == "claude") {
    // Any ZORVANE_CLAUDE_NATIVE_SANDBOX from the world or the call is dropped first. For example,
    // a call passing 1 while the agent's flag is off ends with one pair, set to 0.
    std::erase_if(env, [](const auto& pair) { return pair.first == "ZORVANE_CLAUDE_NATIVE_SANDBOX"; });
    env.emplace_back("ZORVANE_CLAUDE_NATIVE_SANDBOX", agent.claude_native_sandbox ? "1" : "0");
  }
  return env;
}

}  // namespace zorvane::scripting
