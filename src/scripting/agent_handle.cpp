#include "scripting/agent_handle.hpp"

#include "util/error.hpp"

#include <algorithm>

namespace zorvane::scripting {

void require_agent_dir(const std::filesystem::path& dir) {
  if (dir.empty())
    throw util::Error("agent dir is not set; pass Agent(dir=...) or connect the agent to a started World");
}

Pairs agent_operation_env(const Agent& agent, Pairs call_env) {
  Pairs env = agent.cells->world_environment.get();
  env.insert(env.end(), std::make_move_iterator(call_env.begin()), std::make_move_iterator(call_env.end()));
  if (agent.provider == "claude") {
    std::erase_if(env, [](const auto& pair) { return pair.first == "ZORVANE_CLAUDE_NATIVE_SANDBOX"; });
    env.emplace_back("ZORVANE_CLAUDE_NATIVE_SANDBOX", agent.claude_native_sandbox ? "1" : "0");
  }
  return env;
}

}  // namespace zorvane::scripting
