// The Agent's internal methods for the package that wraps the module: joining an HTTP environment,
// attaching to a run, refreshing transcripts (scripting/agent_environment), and the environment
// connection's stop.

#include "scripting/agent_environment.hpp"

#include "agent.hpp"
#include "http_environment.hpp"

namespace zorvane::python {

// Builds a new dict of the environment access. set steals each converted value and the dict takes
// its own reference, so each temporary is released once inserted. A failed insert raises through
// check_status. headers repeats the session as X-Session.
PyObject* access_to_python(const scripting::EnvironmentAccess& access) {
  binding::Ref config = binding::Ref::steal(PyDict_New());
  const auto set = [&](const char* key, PyObject* value) {
    binding::Ref owned = binding::Ref::steal(value);
    binding::check_status(PyDict_SetItemString(config.get(), key, owned.get()));
  };
  set("headers", binding::to_python(binding::Pairs{{"X-Session", access.session}}));
  set("session", binding::to_python(access.session));
  set("agent_id", binding::to_python(access.agent_id));
  set("base_url", binding::to_python(access.base_url));
  set("internal_base_url", binding::to_python(access.internal_base_url));
  set("env", binding::to_python(access.env));
  return config.release();
}

// Every argument is converted while the interpreter lock is held, because conversion touches
// Python objects. Only the blocking connect runs with the lock released. joined is optional so the
// result can outlive that scope. The return is a tuple of (connection, config), and PyTuple_Pack
// takes its own references.
PyObject* agent_connect_http_environment(Agent& agent, const binding::Args& args) {
  const scripting::EnvironmentRequest request{args.text(0), args.u16(1), args.optional_path(2), args.text(3, "/"),
                                              args.pair_list(4)};
  std::optional<scripting::EnvironmentJoin> joined;
  {
    binding::ReleasedLock released;
    joined.emplace(scripting::connect_http_environment(agent, request));
  }
  binding::Ref config = binding::Ref::steal(access_to_python(joined->access));
  binding::Ref connection =
      binding::Ref::steal(binding::wrap<HttpEnvironmentConnectionClass>(std::move(joined->connection)));
  return binding::check(PyTuple_Pack(2, connection.get(), config.get()));
}

// Unlike connect and stop, this call keeps the interpreter lock held while attach_run works.
PyObject* agent_attach_run(Agent& agent, const binding::Args& args) {
  scripting::attach_run(agent, args.path(0));
  return binding::none();
}

PyObject* agent_refresh_transcripts(Agent& agent, const binding::Args&) {
  return binding::to_python(scripting::refresh_transcripts(agent));
}

// Releases the interpreter lock while the connection is released, then returns None.
PyObject* http_environment_stop(HttpEnvironmentConnection& connection, const binding::Args&) {
  {
    binding::ReleasedLock released;
    scripting::release_environment_connection(connection);
  }
  return binding::none();
}

}  // namespace zorvane::python
