/*
 * Opens World objects from a folder through scripting::open_world and turns parts of the loaded
 * JSON config into Python values for the World getters. member is the shared lookup; it returns
 * null rather than throwing. As a result, a missing config section gives an empty dict, a missing
 * or non-string text field gives None, and the API doc path falls back to "API.md". json_to_python
 * converts values recursively and builds new objects on every call.
 */
#include "world.hpp"

#include "scripting/world_open.hpp"

namespace zorvane::python {

namespace {

// Returns null, not an exception, when value is not an object, so nested lookups such as scripts
// then api work on any config shape.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string api_doc_path(const World& world) {
  const nlohmann::json* scripts = member(world.config, "scripts");
  const nlohmann::json* api = scripts ? member(*scripts, "api") : nullptr;
  // For example, {"scripts": {"api": 3}} gives "API.md", because a value that is not a string is
  // treated like a missing key.
  return api && api->is_string() ? api->get<std::string>() : "API.md";
}

}  // namespace

World WorldClass::construct(const binding::Args& args) { return scripting::open_world(args.path(0)); }

PyObject* json_to_python(const nlohmann::json& value) {
  using binding::Ref;
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      for (const auto& [key, item] : value.items()) {
        // Each child is converted before it is inserted. If conversion or insertion fails, Ref
        // releases both the child and the partly built dict.
        Ref converted = Ref::steal(json_to_python(item));
        Ref name = binding::lossy_text_object(key);
        binding::check_status(PyDict_SetItem(dict.get(), name.get(), converted.get()));
      }
      return dict.release();
    }
    case nlohmann::json::value_t::array: {
      Ref list = Ref::steal(PyList_New(0));
      for (const auto& item : value) {
        Ref converted = Ref::steal(json_to_python(item));
        binding::check_status(PyList_Append(list.get(), converted.get()));
      }
      return list.release();
    }
    case nlohmann::json::value_t::string:
      return binding::to_python(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return binding::to_python(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers take separate calls, so an unsigned value above LLONG_MAX
      // keeps its value.
      return binding::check(PyLong_FromLongLong(value.get<long long>()));
    case nlohmann::json::value_t::number_unsigned:
      return binding::check(PyLong_FromUnsignedLongLong(value.get<unsigned long long>()));
    case nlohmann::json::value_t::number_float:
      return binding::check(PyFloat_FromDouble(value.get<double>()));
    // JSON null, and the library's binary and discarded kinds, all become None.
    default:
      return binding::none();
  }
}

PyObject* world_config_property(const World& world, const char* key) {
  const nlohmann::json* value = member(world.config, key);
  // A missing key gives a new empty dict. A present key is converted whatever its type; for
  // example, "run": "x" gives a str.
  return value ? json_to_python(*value) : binding::check(PyDict_New());
}

PyObject* world_text_property(const World& world, const char* key) {
  const nlohmann::json* value = member(world.config, key);
  return value && value->is_string() ? binding::to_python(value->get<std::string>()) : binding::none();
}

PyObject* world_api_doc_path(const World& world) { return binding::to_python(api_doc_path(world)); }

PyObject* world_api(const World& world) {
  return binding::to_python(binding::Pairs{{"doc_path", api_doc_path(world)}});
}

PyObject* world_start_env(const World& world) {
  // With no run command the result is an empty dict. With one, each name maps to brace-delimited
  // placeholder text, except WORLD_HOST, which is fixed at 127.0.0.1.
  if (!world_uses_run_command(world)) return binding::to_python(binding::Pairs{});
  return binding::to_python(binding::Pairs{{"WORLD_BASE_PATH", "{base_path}"},
                                           {"WORLD_HOST", "127.0.0.1"},
                                           {"WORLD_OPERATOR_TOKEN", "{operator_token}"},
                                           {"WORLD_PORT", "{port}"},
                                           {"WORLD_RECORD", "{record}"},
                                           {"WORLD_RECORD_DIR", "{record_dir}"},
                                           {"WORLD_RESUME_PATH", "{resume_path}"},
                                           {"WORLD_SPECTATOR_TOKEN", "{spectator_token}"}});
}

}  // namespace zorvane::python
