/*
 * Builds the Python objects returned to callers: bools, ints, str, lists, dicts and pathlib paths,
 * each a new reference. Text is decoded lossily, and any failed CPython call throws PythonErrorSet
 * through check or Ref::steal.
 */
#include "binding/convert.hpp"

namespace zorvane::binding {

PyObject* none() { Py_RETURN_NONE; }

PyObject* to_python(bool value) { return check(PyBool_FromLong(value ? 1 : 0)); }

PyObject* to_python(const std::string& text) { return lossy_text_object(text).release(); }

PyObject* to_python(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }

PyObject* to_python(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // PyList_SetItem takes over the new item's reference, filling the list's pre-sized slot.
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_python(texts[i])));
  }
  return list.release();
}

PyObject* to_python(const Pairs& pairs) {
  Ref dict = Ref::steal(PyDict_New());
  for (const auto& [name, value] : pairs) {
    Ref key = lossy_text_object(name);
    Ref item = lossy_text_object(value);
    check_status(PyDict_SetItem(dict.get(), key.get(), item.get()));
  }
  return dict.release();
}

PyObject* path_to_pathlib(const std::filesystem::path& path) {
  Ref module = Ref::steal(PyImport_ImportModule("pathlib"));
  Ref path_type = Ref::steal(PyObject_GetAttrString(module.get(), "Path"));
  Ref text = lossy_text_object(path.native());
  PyObject* result = PyObject_CallFunctionObjArgs(path_type.get(), text.get(), nullptr);
  // A call that fails without setting an error gets a SystemError here, so check's PythonErrorSet
  // always has an error to report.
  if (!result && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return check(result);
}

}  // namespace zorvane::binding
