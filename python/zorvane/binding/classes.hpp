#pragma once

// Classes and functions declared as tables. A class is a struct C with:
//   using Value = ...;                      the C++ value an instance holds
//   static constexpr const char* kName;     the bare class name
//   static constexpr const char* kConstructor;  its text signature, or nullptr for none
//   static Value construct(const Args&);    only with a constructor
//   static constexpr std::array kMethods{Method<Value>{...}, ...};
//   static constexpr std::array kGetters{Getter<Value>{...}, ...};
// From it one heap type is made on first use: base object, no subclassing, no attribute dict,
// no weak references, each method's documentation its text signature ("name(sig)\n--\n\n").
// Each instance holds its value and a borrow counter.

#include "binding/args.hpp"
#include "binding/entry.hpp"
#include "binding/python.hpp"

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::binding {

template <class T>
struct Method {
  const char* name;
  // With "$self" first; "()" alone for the no-argument convention.
  const char* signature;
  Borrow borrow;
  PyObject* (*body)(T& value, const Args& args);
};

template <class T>
struct Getter {
  const char* name;
  PyObject* (*get)(const T& value);
};

struct Function {
  const char* name;
  const char* signature;
  PyObject* (*body)(const Args& args);
};

template <class T>
struct Instance {
  PyObject_HEAD long borrow;
  T* value;
};

// "name(sig)\n--\n\n", kept for the life of the process.
const char* signature_doc(std::string text);

// Made once; the type lives for the rest of the process.
PyTypeObject* make_type(const char* name, const char* doc, std::size_t basic_size, std::vector<PyType_Slot> slots);

// The TypeError "No constructor defined for {}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class C>
PyTypeObject* type_object();

// The instance's value with a borrow of the given kind, checked to be of class C: TypeError
// "'{}' object cannot be converted to '{}'" otherwise.
template <class C>
class Borrowed {
 public:
  Borrowed(PyObject* object, Borrow kind) : instance_(checked(object)), guard_(instance_->borrow, kind) {}
  typename C::Value& value() const { return *instance_->value; }

 private:
  static Instance<typename C::Value>* checked(PyObject* object) {
    const int is = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(type_object<C>()));
    check_status(is);
    if (!is) {
      raise(PyExc_TypeError, "'" + type_name(object) + "' object cannot be converted to '" + C::kName + "'");
    }
    return reinterpret_cast<Instance<typename C::Value>*>(object);
  }
  Instance<typename C::Value>* instance_;
  BorrowGuard guard_;
};

namespace detail {

template <class C>
Instance<typename C::Value>* allocate(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto* instance = reinterpret_cast<Instance<typename C::Value>*>(check(alloc(type, 0)));
  instance->borrow = 0;
  instance->value = nullptr;
  return instance;
}

template <class C>
void dealloc(PyObject* self) {
  auto* instance = reinterpret_cast<Instance<typename C::Value>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  delete instance->value;
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

template <class C>
const Parameters& constructor_parameters() {
  static const Parameters parameters = parse_signature(C::kName, C::kConstructor);
  return parameters;
}

template <class C>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args matched(constructor_parameters<C>(), args, kwargs);
    auto value = std::make_unique<typename C::Value>(C::construct(matched));
    auto* instance = allocate<C>(type);
    instance->value = value.release();
    return reinterpret_cast<PyObject*>(instance);
  });
}

template <class C, std::size_t I>
PyObject* call_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const auto& row = C::kMethods[I];
  return guarded([&] {
    static const Parameters parameters = parse_signature(std::string(C::kName) + "." + row.name, row.signature);
    // Arguments are matched before the receiver is borrowed, converted after.
    Args matched(parameters, args, kwargs);
    Borrowed<C> receiver(self, row.borrow);
    return row.body(receiver.value(), matched);
  });
}

template <class C, std::size_t I>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
  return call_method<C, I>(self, nullptr, nullptr);
}

template <class C>
PyObject* get(PyObject* self, void* closure) {
  const auto& row = *static_cast<const Getter<typename C::Value>*>(closure);
  return guarded([&] {
    Borrowed<C> receiver(self, Borrow::shared);
    return row.get(receiver.value());
  });
}

template <class C, std::size_t... I>
std::vector<PyMethodDef> method_defs(std::index_sequence<I...>) {
  std::vector<PyMethodDef> defs;
  (
      [&] {
        const auto& row = C::kMethods[I];
        const std::string signature = row.signature;
        const bool no_args = signature == "($self)";
        PyMethodDef def{};
        def.ml_name = row.name;
        def.ml_meth = no_args ? reinterpret_cast<PyCFunction>(&call_method_noargs<C, I>)
                              : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method<C, I>));
        def.ml_flags = no_args ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS;
        def.ml_doc = signature_doc(std::string(row.name) + signature);
        defs.push_back(def);
      }(),
      ...);
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace detail

template <class C>
PyTypeObject* type_object() {
  static PyTypeObject* type = [] {
    static std::vector<PyMethodDef> methods = detail::method_defs<C>(std::make_index_sequence<C::kMethods.size()>{});
    static std::vector<PyGetSetDef> getters = [] {
      std::vector<PyGetSetDef> defs;
      for (const auto& row : C::kGetters) {
        defs.push_back(PyGetSetDef{row.name, &detail::get<C>, nullptr, nullptr,
                                   const_cast<void*>(static_cast<const void*>(&row))});
      }
      defs.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      return defs;
    }();
    std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<C>)},
                                   {Py_tp_methods, methods.data()},
                                   {Py_tp_getset, getters.data()}};
    const char* doc = nullptr;
    if constexpr (C::kConstructor != nullptr) {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::construct<C>)});
      doc = signature_doc(std::string(C::kName) + C::kConstructor);
    } else {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
    }
    return make_type(C::kName, doc, sizeof(Instance<typename C::Value>), std::move(slots));
  }();
  return type;
}

// A new instance of C holding `value`.
template <class C>
PyObject* wrap(typename C::Value value) {
  auto owned = std::make_unique<typename C::Value>(std::move(value));
  auto* instance = detail::allocate<C>(type_object<C>());
  instance->value = owned.release();
  return reinterpret_cast<PyObject*>(instance);
}

// Module functions: the row's body with matched arguments.
template <const auto& Table, std::size_t I>
PyObject* call_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const Function& row = Table[I];
  return guarded([&] {
    static const Parameters parameters = parse_signature(row.name, row.signature);
    Args matched(parameters, args, kwargs);
    return row.body(matched);
  });
}

template <const auto& Table, std::size_t I>
PyObject* call_function_noargs(PyObject* self, PyObject*) {
  return call_function<Table, I>(self, nullptr, nullptr);
}

template <const auto& Table, std::size_t... I>
std::vector<PyMethodDef> function_defs(std::index_sequence<I...>) {
  std::vector<PyMethodDef> defs;
  (
      [&] {
        const Function& row = Table[I];
        const bool no_args = std::string_view(row.signature) == "()";
        PyMethodDef def{};
        def.ml_name = row.name;
        def.ml_meth = no_args ? reinterpret_cast<PyCFunction>(&call_function_noargs<Table, I>)
                              : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function<Table, I>));
        def.ml_flags = no_args ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS;
        def.ml_doc = signature_doc(std::string(row.name) + row.signature);
        defs.push_back(def);
      }(),
      ...);
  return defs;
}

}  // namespace zorvane::binding
