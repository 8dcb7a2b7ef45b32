#pragma once

// Results handed to Python: each call makes new objects, so changing a returned list or dict
// never changes what it came from.

#include "binding/args.hpp"
#include "binding/python.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::binding {

PyObject* none();
PyObject* to_python(bool value);
PyObject* to_python(const std::string& text);
PyObject* to_python(std::uint64_t value);
PyObject* to_python(const std::vector<std::string>& texts);
// A dict filled in list order: a later pair with the same name replaces the earlier value.
PyObject* to_python(const Pairs& pairs);
// pathlib.Path of the path's text, invalid UTF-8 replaced (pathlib is imported on every call).
PyObject* path_to_pathlib(const std::filesystem::path& path);

template <class T>
PyObject* to_python(const std::optional<T>& value) {
  if (!value) return none();
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_to_pathlib(*value);
  } else {
    return to_python(*value);
  }
}

}  // namespace zorvane::binding
