// What a World writes into its run (header, recordings, checkpoints, snapshots) and reads from
// the running world's API: the arguments as Python gives them, the work (scripting/world_artifacts)
// and its result.

#include "scripting/world_artifacts.hpp"

#include "binding/convert.hpp"
#include "world.hpp"

namespace zorvane::python {

// Fills a run::RunHeader from positions 0 to 8 in the signature's order. name, group, index and
// resume_from are optional, and storage defaults to "durable".
PyObject* world_record_run(World& world, const binding::Args& args) {
  run::RunHeader header;
  header.id = args.text(0);
  header.name = args.optional_text(1);
  header.group = args.optional_text(2);
  header.index = args.optional_u32(3);
  header.outcome = args.text(4);
  header.storage = args.text(5, "durable");
  header.started_at = args.text(6);
  header.ended_at = args.text(7);
  header.resume_from = args.optional_path(8);
  scripting::record_world_run(world, header);
  return binding::none();
}

PyObject* world_record_recording(World& world, const binding::Args& args) {
  const auto path = args.path(0);
  const std::string format = args.text(1, "zorvane-world-recording-v1");
  const auto events = args.optional_path(2);
  // The same four tick fields, in the same order, as the module-level _record_recording:
  // first_tick, total_ticks, tick_rate and duration_ms.
  const scripting::RecordingTicks ticks{args.optional_u64(3), args.optional_u64(4), args.optional_u32(5),
                                        args.optional_u64(6)};
  scripting::record_world_recording(world, path, events, format, ticks);
  return binding::none();
}

PyObject* world_record_checkpoint(World& world, const binding::Args& args) {
  const auto path = args.path(0);
  const std::string format = args.text(1, "zorvane-checkpoint-v1");
  const auto tick = args.optional_u64(2);
  // sim_time is read as a float, unlike the integer tick.
  const auto sim_time = args.optional_float(3);
  scripting::record_world_checkpoint(world, path, format, tick, sim_time);
  return binding::none();
}

PyObject* world_save(World& world, const binding::Args& args) {
  const auto dir = args.optional_path(0);
  const auto name = args.optional_text(1);
  const scripting::SavedSnapshot saved = scripting::save_world_snapshot(world, dir, name);
  // The result is a dict with path (a pathlib path), format, tick and sim_time. sim_time is None
  // when the snapshot has none.
  binding::Ref result = binding::Ref::steal(PyDict_New());
  const auto set = [&](const char* key, PyObject* value) {
    // PyDict_SetItemString does not steal its value. Ref::steal takes each new object first, so it
    // is released whether or not the insert succeeds.
    binding::Ref owned = binding::Ref::steal(value);
    binding::check_status(PyDict_SetItemString(result.get(), key, owned.get()));
  };
  set("path", binding::path_to_pathlib(saved.path));
  set("format", binding::to_python(saved.format));
  set("tick", binding::to_python(saved.tick));
  set("sim_time", saved.sim_time ? binding::check(PyFloat_FromDouble(*saved.sim_time)) : binding::none());
  return result.release();
}

PyObject* world_api_path(World& world, const binding::Args& args) {
  const std::string path = args.text(0, "/api.md");
  // Only the headers entry of access is read; other keys of the dict are ignored.
  PyObject* access = args.optional_dict(1);
  binding::Pairs headers;
  if (access) {
    // Gives a borrowed reference, or null when the key is missing. A missing headers key leaves
    // headers empty, and a headers value that is not a dict raises TypeError.
    if (PyObject* given = PyDict_GetItemString(access, "headers")) {
      if (!PyDict_Check(given))
        binding::raise(PyExc_TypeError, "'" + binding::type_name(given) + "' object cannot be converted to 'dict'");
      headers = binding::string_pairs_from_dict(given);
    }
  }
  return binding::to_python(scripting::world_api_text(world, path, headers));
}

}  // namespace zorvane::python
