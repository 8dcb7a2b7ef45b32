// World.connect: the agent argument checked and borrowed, the join (scripting/world_connect), and
// the access dict.

#include "scripting/world_connect.hpp"

#include "agent.hpp"
#include "http_environment.hpp"
#include "world.hpp"

namespace zorvane::python {

PyObject* world_connect(World& world, const binding::Args& args) {
  PyObject* given = args.given(0);
  const int is_agent = PyObject_IsInstance(given, reinterpret_cast<PyObject*>(binding::type_object<AgentClass>()));
  binding::check_status(is_agent);
  if (!is_agent) {
    binding::raise(PyExc_TypeError,
                   "argument 'agent': '" + binding::type_name(given) + "' object cannot be converted to 'Agent'");
  }
  binding::Borrowed<AgentClass> borrowed(given, binding::Borrow::exclusive);
  return access_to_python(scripting::connect_to_world(world, borrowed.value()));
}

}  // namespace zorvane::python
