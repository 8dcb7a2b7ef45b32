#pragma once

// An agent's start, further prompt and stop: a structured session (runtime "zorvane") or a
// terminal agent (tmux or vaskel), registered with the run it belongs to and recorded in its
// run.json; a sandboxed agent gets its agent control proxy first. Each operation undoes its own
// earlier steps when a later one fails. Everything blocks; a binding calls these with its
// interpreter lock released.

#include "scripting/agent_handle.hpp"
#include "scripting/agent_results.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace zorvane::scripting {

// Asked between waits of a long step; throws to give the operation up (Ctrl+C), which then
// undoes what it started and lets the exception go on.
using GiveUpCheck = std::function<void()>;

// Throws util::Error, or what `give_up` threw.
AgentStartResult start_agent_run(Agent& agent, const std::string& initial_prompt, const std::string& system_prompt,
                                 Pairs call_env, const GiveUpCheck& give_up);
// A structured agent without a running session gets one first. Throws util::Error.
AgentStartResult send_agent_prompt(Agent& agent, const std::string& prompt, Pairs call_env);
// Refuses a grace past the clock before anything stops. Throws util::Error.
AgentStopResult stop_agent_run(Agent& agent, std::uint64_t grace_seconds, Pairs call_env);

}  // namespace zorvane::scripting
