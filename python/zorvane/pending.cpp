// Operations this build does not have yet: each fails with one message naming it.

#include "agent.hpp"
#include "http_environment.hpp"
#include "util/error.hpp"
#include "world.hpp"

namespace zorvane::python {

namespace {

// [[noreturn]] lets each stub below end without a return statement. The thrown util::Error carries
// the operation's Python name.
[[noreturn]] void not_available(const char* operation) {
  throw util::Error(std::string(operation) + " is not available yet in this build");
}

}  // namespace

PyObject* agent_connect_http_environment(Agent&, const binding::Args&) {
  not_available("Agent._connect_http_environment");
}
PyObject* agent_attach_run(Agent&, const binding::Args&) { not_available("Agent._attach_run"); }
PyObject* agent_refresh_transcripts(Agent&, const binding::Args&) { not_available("Agent._refresh_transcripts"); }
// The arguments are read, the agent directory is checked and the env is passed to
// agent_operation_env before the not-available error. A call with a bad argument or directory
// therefore fails with that error first.
PyObject* agent_start(Agent& agent, const binding::Args& args) {
  args.text(0);
  args.text(1);
  PyObject* env = args.optional_dict(2);
  require_agent_dir(agent.dir);
  agent_operation_env(agent, env ? binding::string_pairs_from_dict(env) : binding::Pairs{});
  not_available("Agent.start");
}

// The same checks as start: the text is at position 0 and the env dict at position 1.
PyObject* agent_send(Agent& agent, const binding::Args& args) {
  args.text(0);
  PyObject* env = args.optional_dict(1);
  require_agent_dir(agent.dir);
  agent_operation_env(agent, env ? binding::string_pairs_from_dict(env) : binding::Pairs{});
  not_available("Agent.send");
}

PyObject* agent_stop(Agent& agent, const binding::Args& args) {
  args.u64(0, 10);
  PyObject* env = args.optional_dict(1);
  require_agent_dir(agent.dir);
  agent_operation_env(agent, env ? binding::string_pairs_from_dict(env) : binding::Pairs{});
  not_available("Agent.stop");
}
// Unlike the stubs above, stop succeeds, does nothing and returns None.
PyObject* http_environment_stop(HttpEnvironmentConnection&, const binding::Args&) { return binding::none(); }

}  // namespace zorvane::python
