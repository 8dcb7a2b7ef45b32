#pragma once

// The one way this module includes Python: the limited API of CPython 3.8, so one library serves
// every later version. Everything below holds the interpreter lock unless it says otherwise.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03080000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace zorvane::binding {

// A Python error is set in the interpreter; the entry returns no object.
struct PythonErrorSet {};

// Throws PythonErrorSet when `object` is null (a failed CPython call set its error).
inline PyObject* check(PyObject* object) {
  if (!object) throw PythonErrorSet{};
  return object;
}
inline void check_status(int status) {
  if (status < 0) throw PythonErrorSet{};
}

// An owned reference.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null is a set Python error.
  static Ref steal(PyObject* object) { return Ref(check(object)); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Sets `type` with the text as its only argument and throws PythonErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view text);

// The type's name, as error texts show it.
std::string type_name(PyObject* object);
std::string class_name(PyTypeObject* type);

// The text of str(object); empty when it cannot be made.
std::string str_text(PyObject* object);

// Python objects from values.
Ref text_object(std::string_view text);
// Bytes that are not UTF-8 become U+FFFD.
Ref lossy_text_object(std::string_view bytes);

}  // namespace zorvane::binding
