// The extension module _zorvane (import path zorvane._zorvane): single-phase initialisation,
// once per process; six classes and six functions, each name appended to __all__ and then set.

#include "agent.hpp"
#include "binding/classes.hpp"
#include "functions.hpp"
#include "http_environment.hpp"
#include "records.hpp"
#include "world.hpp"

namespace zorvane::python {

namespace {

// m_size is 0 and there are no slots, so PyModule_Create builds the module directly, with no
// per-module state and an empty docstring.
PyModuleDef kModule{PyModuleDef_HEAD_INIT, "_zorvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Set only after every class and function has been added. If initialisation throws earlier, the
// flag stays false and a later import can try again.
bool initialised = false;

// Appends the name to __all__ (made empty when missing), then sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
  binding::Ref all;
  // The first add creates an empty list and stores it as __all__. Every later add reads that list
  // back and appends to it.
  if (PyObject_HasAttrString(module, "__all__")) {
    all = binding::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  } else {
    all = binding::Ref::steal(PyList_New(0));
    binding::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  binding::Ref text = binding::text_object(name);
  binding::check_status(PyList_Append(all.get(), text.get()));
  binding::check_status(PyObject_SetAttrString(module, name, value));
}

template <class C>
void add_class(PyObject* module) {
  add(module, C::kName, reinterpret_cast<PyObject*>(binding::type_object<C>()));
}

}  // namespace

}  // namespace zorvane::python

extern "C" PyMODINIT_FUNC PyInit__zorvane() {
  using namespace zorvane;
  return binding::guarded([]() -> PyObject* {
    if (python::initialised) {
      binding::raise(PyExc_ImportError, "the _zorvane module may be initialised only once per interpreter process");
    }
    binding::Ref module = binding::Ref::steal(PyModule_Create(&python::kModule));
    python::add_class<python::AgentClass>(module.get());
    python::add_class<python::HttpEnvironmentConnectionClass>(module.get());
    python::add_class<python::WorldClass>(module.get());
    python::add_class<python::WorldStartResultClass>(module.get());
    python::add_class<python::AgentStartResultClass>(module.get());
    python::add_class<python::AgentStopResultClass>(module.get());
    // Static because each PyCFunction keeps a pointer to its PyMethodDef, which must outlive the
    // module. The vector is built from kFunctions on the first call.
    static std::vector<PyMethodDef> functions =
        binding::function_defs<python::kFunctions>(std::make_index_sequence<python::kFunctions.size()>{});
    // Passed to PyCFunction_NewEx as the module name, so it becomes each function's __module__.
    binding::Ref name = binding::Ref::steal(PyModule_GetNameObject(module.get()));
    for (PyMethodDef& def : functions) {
      binding::Ref function = binding::Ref::steal(PyCFunction_NewEx(&def, module.get(), name.get()));
      python::add(module.get(), def.ml_name, function.get());
    }
    python::initialised = true;
    // Ownership passes to the importer; release stops Ref from dropping the reference.
    return module.release();
  });
}
