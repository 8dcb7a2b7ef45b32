// Agent.start, Agent.send and Agent.stop: the arguments as Python gives them (checked in the order
// the errors are documented: grace, directory, environment), the operation (scripting/agent_run)
// with the interpreter lock released, and the result record. A start hears Ctrl+C every 100 ms.

#include "scripting/agent_run.hpp"

#include "agent.hpp"
#include "binding/entry.hpp"
#include "records.hpp"
#include "scripting/grace.hpp"

namespace zorvane::python {

namespace {

Pairs call_env(PyObject* env) { return env ? binding::string_pairs_from_dict(env) : Pairs{}; }

}  // namespace

PyObject* agent_start(Agent& agent, const binding::Args& args) {
  const std::string initial_prompt = args.text(0);
  const std::string system_prompt = args.text(1);
  require_agent_dir(agent.dir);
  Pairs env = call_env(args.optional_dict(2));
  AgentStartResult result;
  {
    binding::ReleasedLock released;
    result = scripting::start_agent_run(agent, initial_prompt, system_prompt, std::move(env),
                                        [&] { released.check_signals(); });
  }
  return binding::wrap<AgentStartResultClass>(std::move(result));
}

PyObject* agent_send(Agent& agent, const binding::Args& args) {
  const std::string prompt = args.text(0);
  require_agent_dir(agent.dir);
  Pairs env = call_env(args.optional_dict(1));
  AgentStartResult result;
  {
    binding::ReleasedLock released;
    result = scripting::send_agent_prompt(agent, prompt, std::move(env));
  }
  return binding::wrap<AgentStartResultClass>(std::move(result));
}

PyObject* agent_stop(Agent& agent, const binding::Args& args) {
  const std::uint64_t grace_seconds = args.u64(0, 10);
  (void)scripting::grace_period(grace_seconds);
  require_agent_dir(agent.dir);
  Pairs env = call_env(args.optional_dict(1));
  AgentStopResult result;
  {
    binding::ReleasedLock released;
    result = scripting::stop_agent_run(agent, grace_seconds, std::move(env));
  }
  return binding::wrap<AgentStopResultClass>(std::move(result));
}

}  // namespace zorvane::python
