/*
 * Turns a Python call's positional tuple and keyword dict into one slot per declared parameter,
 * then converts slots to C++ values on demand. Errors are TypeErrors worded as CPython words them
 * for its own functions. parse_signature reads a text signature into Parameters. An Args built
 * from those and a call fills values_ with borrowed pointers and rejects excess, unknown,
 * duplicate and missing arguments. Its typed getters then convert by index. Each converter leaves
 * a Python error set and throws PythonErrorSet on failure; Args::convert re-raises a TypeError
 * under the parameter's name.
 */
#include "binding/args.hpp"

#include <algorithm>
#include <limits>

namespace zorvane::binding {

namespace {

// Strips only space characters; tabs and newlines stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

[[noreturn]] void raise_type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// For example, plural(1, "item") gives "1 item" and plural(3, "item") gives "3 items".
std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// CPython's list of names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names get " and " with no comma. With three or more, ", " separates them and ", and "
    // comes before the last.
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + names[i] + "'";
  }
  return text;
}

// A TypeError of a conversion, raised again with the parameter's name; its first error becomes
// the cause.
[[noreturn]] void raise_for_argument(const std::string& name) {
  // Only a TypeError is rewrapped. An OverflowError from to_unsigned or a ValueError from to_path
  // propagates as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonErrorSet{};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising ensures value is an exception instance. The borrow-then-decref pairs move
  // ownership of the fetched objects into the Refs. The traceback is reattached to the first error
  // so the cause keeps where it failed.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref first_type = Ref::borrow(type);
  Ref first = Ref::borrow(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  if (traceback && first) PyException_SetTraceback(first.get(), traceback);
  Py_XDECREF(traceback);
  const std::string text = "argument '" + name + "': " + str_text(first.get());
  Ref message = text_object(text);
  // The new error reads "argument 'port': <original message>". The original becomes its __cause__;
  // release() hands the reference over because PyException_SetCause steals it.
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (first) PyException_SetCause(error.get(), first.release());
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw PythonErrorSet{};
}

}  // namespace

// Keeps only names, required-ness and keyword-only marks; text after '=' is ignored. For example,
// "($self, *, run_file, grace=10)" gives run_file (required) and grace (optional), both
// keyword-only, with positional 0.
Parameters parse_signature(std::string callable, std::string_view signature) {
  Parameters parameters{std::move(callable), {}, 0};
  signature = trim(signature);
  // The parentheses are stripped only when both are present.
  if (signature.size() >= 2 && signature.front() == '(' && signature.back() == ')') {
    signature = signature.substr(1, signature.size() - 2);
  }
  bool keyword_only = false;
  while (!signature.empty()) {
    const std::size_t comma = signature.find(',');
    std::string_view item = trim(signature.substr(0, comma));
    signature = comma == std::string_view::npos ? std::string_view{} : signature.substr(comma + 1);
    // Skipping '$self' makes index 0 the first real parameter, which is the index the method
    // bodies use.
    if (item.empty() || item == "$self") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    const std::size_t equals = item.find('=');
    parameters.list.push_back(
        Parameter{std::string(trim(item.substr(0, equals))), equals == std::string_view::npos, keyword_only});
    // positional counts only the parameters before '*', so it also bounds how many positional
    // values a call may pass.
    if (!keyword_only) ++parameters.positional;
  }
  return parameters;
}

// values_[i] belongs to parameters.list[i], and null means the argument was not passed. The
// pointers are borrowed from the call's tuple and dict, so an Args is only usable during that
// call.
Args::Args(const Parameters& parameters, PyObject* args, PyObject* kwargs)
    : parameters_(parameters), values_(parameters.list.size(), nullptr) {
  const std::string callable = parameters.callable + "()";
  const auto given = static_cast<std::size_t>(args ? PyTuple_Size(args) : 0);
  // With 2 positional parameters, one of them optional, and 3 given, the message is "f() takes
  // from 1 to 2 positional arguments but 3 were given".
  if (given > parameters.positional) {
    const std::size_t optional =
        static_cast<std::size_t>(std::count_if(parameters.list.begin(), parameters.list.begin() + parameters.positional,
                                               [](const Parameter& p) { return !p.required; }));
    std::string takes = optional == 0 ? plural(parameters.positional, "positional argument")
                                      : "from " + std::to_string(parameters.positional - optional) + " to " +
                                            plural(parameters.positional, "positional argument");
    raise_type_error(callable + " takes " + takes + " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                     " given");
  }
  for (std::size_t i = 0; i < given; ++i) values_[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_type_error(callable + " keywords must be strings");
      const std::string name = to_text(key);
      const auto found = std::find_if(parameters.list.begin(), parameters.list.end(),
                                      [&](const Parameter& p) { return p.name == name; });
      if (found == parameters.list.end()) {
        raise_type_error(callable + " got an unexpected keyword argument '" + name + "'");
      }
      const auto index = static_cast<std::size_t>(found - parameters.list.begin());
      // Dict keys are unique, so this fires only when a keyword names a slot a positional value
      // already filled.
      if (values_[index]) raise_type_error(callable + " got multiple values for argument '" + name + "'");
      values_[index] = value;
    }
  }
  // Missing positional parameters are reported before keyword-only ones, each group in one
  // message. For example: "f() missing 2 required keyword-only arguments: 'a' and 'b'".
  for (const bool keyword_only : {false, true}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < parameters.list.size(); ++i) {
      const Parameter& p = parameters.list[i];
      if (p.keyword_only == keyword_only && p.required && !values_[i]) missing.push_back(p.name);
    }
    if (!missing.empty()) {
      raise_type_error(
          callable + " missing " +
          plural(missing.size(), keyword_only ? "required keyword-only argument" : "required positional argument") +
          ": " + name_list(missing));
    }
  }
}

// Catches only PythonErrorSet; other C++ exceptions pass through. The return type follows the
// converter.
template <class Convert>
auto Args::convert(std::size_t i, Convert&& convert_value) const {
  try {
    return convert_value(values_[i]);
  } catch (const PythonErrorSet&) {
    raise_for_argument(parameters_.list[i].name);
  }
}

// A slot that was never passed returns the fallback without conversion. The optional_ getters test
// present(i) instead of the null pointer.
std::string Args::text(std::size_t i, std::string_view fallback) const {
  if (!values_[i]) return std::string(fallback);
  return convert(i, to_text);
}

std::optional<std::string> Args::optional_text(std::size_t i) const {
  if (!present(i)) return std::nullopt;
  return convert(i, to_text);
}

std::filesystem::path Args::path(std::size_t i) const { return convert(i, to_path); }

std::optional<std::filesystem::path> Args::optional_path(std::size_t i) const {
  if (!present(i)) return std::nullopt;
  return convert(i, to_path);
}

bool Args::flag(std::size_t i, bool fallback) const {
  if (!values_[i]) return fallback;
  return convert(i, to_flag);
}

std::uint64_t Args::u64(std::size_t i, std::uint64_t fallback) const {
  if (!values_[i]) return fallback;
  return convert(i, [](PyObject* o) { return to_unsigned(o, std::numeric_limits<std::uint64_t>::max()); });
}

std::uint32_t Args::u32(std::size_t i, std::uint32_t fallback) const {
  if (!values_[i]) return fallback;
  // The narrowing cast cannot truncate, because to_unsigned has already compared the value against
  // this type's maximum. For example, u16 given 70000 raises OverflowError, which convert leaves
  // unchanged.
  return static_cast<std::uint32_t>(
      convert(i, [](PyObject* o) { return to_unsigned(o, std::numeric_limits<std::uint32_t>::max()); }));
}

std::uint16_t Args::u16(std::size_t i, std::uint16_t fallback) const {
  if (!values_[i]) return fallback;
  return static_cast<std::uint16_t>(
      convert(i, [](PyObject* o) { return to_unsigned(o, std::numeric_limits<std::uint16_t>::max()); }));
}

// u64 repeats the null test, so its fallback is never used on this path.
std::optional<std::uint64_t> Args::optional_u64(std::size_t i) const {
  if (!present(i)) return std::nullopt;
  return u64(i);
}

std::optional<std::uint32_t> Args::optional_u32(std::size_t i) const {
  if (!present(i)) return std::nullopt;
  return u32(i);
}

std::optional<double> Args::optional_float(std::size_t i) const {
  if (!present(i)) return std::nullopt;
  return convert(i, to_float);
}

std::vector<std::string> Args::text_list(std::size_t i) const {
  if (!values_[i]) return {};
  return convert(i, to_text_list);
}

Pairs Args::pair_list(std::size_t i) const {
  if (!values_[i]) return {};
  return convert(i, to_pair_list);
}

// Returns the borrowed dict itself with no new reference, so it stays valid only while the call's
// arguments do.
PyObject* Args::optional_dict(std::size_t i) const {
  if (!present(i)) return nullptr;
  return convert(i, [](PyObject* o) {
    if (!PyDict_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'dict'");
    return o;
  });
}

// The length comes from the bytes object, so embedded NULs survive into the std::string.
std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_type_error("'" + type_name(object) + "' object cannot be converted to 'str'");
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(object));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  return std::string(data, static_cast<std::size_t>(size));
}

std::filesystem::path to_path(PyObject* object) {
  // str, bytes or path-like, as os.fsencode takes it: names that are not UTF-8 come through as
  // their bytes, and an embedded NUL is a ValueError rather than a cut-off path.
  Ref path = Ref::steal(PyOS_FSPath(object));
  PyObject* encoded = nullptr;
  // On success, encoded receives a new bytes object that the next line owns. On failure a Python
  // error is already set.
  if (!PyUnicode_FSConverter(path.get(), &encoded)) throw PythonErrorSet{};
  Ref bytes = Ref::steal(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

// Accepts only Python bools and NumPy booleans, recognised by their type's __module__ being
// "numpy" and their name. The ints 0 and 1 are rejected.
bool to_flag(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  // NumPy's boolean scalar is a truth value too; integers are not.
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  Ref module = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
  if (PyUnicode_Check(module.get()) && to_text(module.get()) == "numpy") {
    const std::string name = type_name(object);
    if (name == "bool_" || name == "bool") {
      const int truth = PyObject_IsTrue(object);
      check_status(truth);
      return truth != 0;
    }
  }
  raise_type_error("'" + type_name(object) + "' object cannot be converted to 'bool'");
}

// PyNumber_Index admits ints and objects with __index__. A negative value makes
// PyLong_AsUnsignedLongLong raise OverflowError. Its error return equals the largest value, so
// PyErr_Occurred tells the two apart. The check against max then bounds the narrower getters.
std::uint64_t to_unsigned(PyObject* object, std::uint64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  if (value > max) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return value;
}

// -1.0 is both a valid result and the error return, so PyErr_Occurred decides which it is.
double to_float(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

namespace {

// A str is a sequence, so it is refused explicitly; otherwise "ab" would become ['a', 'b']. Each
// item is fetched as a new reference, and the first item that fails to convert aborts the whole
// list.
template <class Item>
std::vector<Item> sequence_items(PyObject* object, Item (*convert_item)(PyObject*)) {
  if (PyUnicode_Check(object)) raise_type_error("a str cannot be converted to a list; pass a list of items");
  if (!PySequence_Check(object))
    raise_type_error("'" + type_name(object) + "' object cannot be converted to 'Sequence'");
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) throw PythonErrorSet{};
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    items.push_back(convert_item(item.get()));
  }
  return items;
}

// Only tuples of exactly two str are accepted; a two-item list raises TypeError.
std::pair<std::string, std::string> to_pair(PyObject* object) {
  if (!PyTuple_Check(object)) raise_type_error("'" + type_name(object) + "' object cannot be converted to 'tuple'");
  const Py_ssize_t size = PyTuple_Size(object);
  if (size != 2) raise_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(size));
  return {to_text(PyTuple_GetItem(object, 0)), to_text(PyTuple_GetItem(object, 1))};
}

}  // namespace

std::vector<std::string> to_text_list(PyObject* object) { return sequence_items(object, to_text); }

Pairs to_pair_list(PyObject* object) { return sequence_items(object, to_pair); }

// Keeps the dict's iteration order. It runs outside Args::convert, so a non-str key or value
// raises a TypeError without the argument's name.
Pairs string_pairs_from_dict(PyObject* dict) {
  Pairs pairs;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) pairs.emplace_back(to_text(key), to_text(value));
  return pairs;
}

}  // namespace zorvane::binding
