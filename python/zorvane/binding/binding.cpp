/*
 * Implements the shared helpers behind the binding headers: raising Python errors from C++ and
 * reading type names and str() text, the fault and RuntimeError setters that guarded relies on,
 * the borrow counter guard, the type factory, and the waits that release the interpreter lock yet
 * still hear signals. The docstrings and slot tables handed to CPython live in function-local
 * static deques, which are only appended to.
 */
#include "binding/classes.hpp"
#include "binding/entry.hpp"
#include "binding/python.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace zorvane::binding {

// If building the message itself fails, Ref::steal throws first, leaving that creation error set
// instead of `type`.
void raise(PyObject* type, std::string_view text) {
  Ref message = text_object(text);
  PyErr_SetObject(type, message.get());
  throw PythonErrorSet{};
}

std::string type_name(PyObject* object) { return class_name(Py_TYPE(object)); }

// A missing or unreadable __name__ gives "object"; the lookup error is cleared so an error text
// built from it does not leave a second error set.
std::string class_name(PyTypeObject* type) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  std::string text = str_text(name);
  Py_DECREF(name);
  return text;
}

// Every failing step clears its error and yields an empty string; characters UTF-8 cannot encode
// are replaced rather than failing.
std::string str_text(PyObject* object) {
  if (!object) return {};
  PyObject* text = PyObject_Str(object);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  Py_DECREF(text);
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  std::string result(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
  Py_DECREF(bytes);
  return result;
}

Ref text_object(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref lossy_text_object(std::string_view bytes) {
  return Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

namespace {

// Made on the first fault and kept; exported nowhere, so Python code can only see it raised.
PyObject* fault_type() {
  static PyObject* type = PyErr_NewException("zorvane._zorvane.PanicException", PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void raise_fault(const char* text) noexcept {
  try {
    // With no fault type or no message, nothing can carry the fault to Python, so the throw lands
    // in the catch and the process aborts.
    PyObject* type = fault_type();
    PyObject* message =
        type ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text)), "replace")
             : nullptr;
    if (!type || !message) throw PythonErrorSet{};
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

void set_runtime_error(const std::string& text) noexcept {
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!message) return;  // the decoding error is set instead
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
}

// Shared borrows need a non-negative counter and add one; an exclusive borrow needs exactly 0 and
// sets -1. With two shared borrows the counter is 2, so an exclusive attempt raises "Already
// borrowed".
BorrowGuard::BorrowGuard(long& counter, Borrow kind) : counter_(counter), kind_(kind) {
  if (kind == Borrow::shared) {
    if (counter < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++counter;
  } else {
    if (counter != 0) raise(PyExc_RuntimeError, "Already borrowed");
    counter = -1;
  }
}

BorrowGuard::~BorrowGuard() {
  if (kind_ == Borrow::shared) {
    --counter_;
  } else {
    // Resetting to 0 is exact because an exclusive borrow is only ever taken from 0.
    counter_ = 0;
  }
}

// A deque keeps earlier strings in place as it grows, so every returned pointer stays valid; the
// "\n--\n\n" suffix marks the first line as the text signature.
const char* signature_doc(std::string text) {
  static std::deque<std::string> docs;
  docs.push_back(std::move(text) + "\n--\n\n");
  return docs.back().c_str();
}

// The slot list gets the optional doc slot and the {0, nullptr} terminator, and is stored in a
// deque for the rest of the process; a failed PyType_FromSpec throws through check.
PyTypeObject* make_type(const char* name, const char* doc, std::size_t basic_size, std::vector<PyType_Slot> slots) {
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  static std::deque<std::vector<PyType_Slot>> kept;
  kept.push_back(std::move(slots));
  PyType_Spec spec{name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, kept.back().data()};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { raise(PyExc_TypeError, "No constructor defined for " + class_name(type)); });
}

}  // namespace zorvane::binding

namespace zorvane::binding {

// The lock is released again before throwing, so the destructor's PyEval_RestoreThread runs on a
// released lock rather than taking it twice.
void ReleasedLock::check_signals() {
  PyEval_RestoreThread(state_);
  const int status = PyErr_CheckSignals();
  state_ = PyEval_SaveThread();
  if (status < 0) throw Interrupted{};
}

// Slices are at most 100 ms, the last one shortened to what remains: 250 ms sleeps 100, 100, then
// 50, checking signals after each; a zero duration returns at once.
void ReleasedLock::sleep(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kSlice{100};
  const auto end = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    check_signals();
  }
}

void wait_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_for,
                        const std::function<void()>& undo) {
  constexpr std::chrono::milliseconds kSlice{100};
  for (;;) {
    bool done = false;
    {
      ReleasedLock released;
      done = wait_for(kSlice);
    }
    if (done) return;
    // Signals are checked with the lock held; PyErr_CheckSignals has set the error that
    // PythonErrorSet reports.
    if (PyErr_CheckSignals() < 0) {
      {
        ReleasedLock released;
        undo();
      }
      throw PythonErrorSet{};
    }
  }
}

}  // namespace zorvane::binding
