#pragma once

// Matching a call's arguments to a parameter list, and converting them. The parameter list is
// read from the callable's text signature, the same text its documentation shows, so the two
// cannot drift apart. Failures are CPython's own TypeError texts; a conversion's TypeError is
// raised again as "argument '{name}': {message}" with the first error as its cause, and any
// other conversion error (OverflowError for an integer out of range) passes unchanged.

#include "binding/python.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::binding {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Parameter {
  std::string name;
  bool required = false;
  bool keyword_only = false;
};

// A callable's parameters, from a text signature such as "($self, a, *, b=1, c=None)".
struct Parameters {
  // As error texts name the callable: "World.start", "Agent", "_register_run".
  std::string callable;
  std::vector<Parameter> list;
  std::size_t positional = 0;
};
Parameters parse_signature(std::string callable, std::string_view signature);

class Args {
 public:
  // Matches `args` (a tuple) and `kwargs` (a dict or null). Throws PythonErrorSet with TypeError.
  Args(const Parameters& parameters, PyObject* args, PyObject* kwargs);

  // The argument given for parameter `i`, borrowed; null when absent.
  PyObject* given(std::size_t i) const { return values_[i]; }
  bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }

  // Conversions of parameter `i`; an absent argument gives `fallback` (callers pass the default).
  std::string text(std::size_t i, std::string_view fallback = {}) const;
  std::optional<std::string> optional_text(std::size_t i) const;
  std::filesystem::path path(std::size_t i) const;
  std::optional<std::filesystem::path> optional_path(std::size_t i) const;
  bool flag(std::size_t i, bool fallback = false) const;
  std::uint64_t u64(std::size_t i, std::uint64_t fallback = 0) const;
  std::uint32_t u32(std::size_t i, std::uint32_t fallback = 0) const;
  std::uint16_t u16(std::size_t i, std::uint16_t fallback = 0) const;
  std::optional<std::uint64_t> optional_u64(std::size_t i) const;
  std::optional<std::uint32_t> optional_u32(std::size_t i) const;
  std::optional<double> optional_float(std::size_t i) const;
  std::vector<std::string> text_list(std::size_t i) const;
  Pairs pair_list(std::size_t i) const;
  // A dict or None: the dict itself, borrowed (its items are checked by string_pairs_from_dict).
  PyObject* optional_dict(std::size_t i) const;

 private:
  template <class Convert>
  auto convert(std::size_t i, Convert&& convert_value) const;

  const Parameters& parameters_;
  std::vector<PyObject*> values_;
};

// Plain conversions of one object; each throws PythonErrorSet with TypeError or OverflowError.
std::string to_text(PyObject* object);
std::filesystem::path to_path(PyObject* object);
bool to_flag(PyObject* object);
std::uint64_t to_unsigned(PyObject* object, std::uint64_t max);
double to_float(PyObject* object);
std::vector<std::string> to_text_list(PyObject* object);
Pairs to_pair_list(PyObject* object);
// A dict's items in iteration order; a key or value that is not a str is a TypeError.
Pairs string_pairs_from_dict(PyObject* dict);

}  // namespace zorvane::binding
