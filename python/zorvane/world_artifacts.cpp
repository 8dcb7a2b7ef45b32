// What a World writes into its run (header, recordings, checkpoints, snapshots) and reads from
// the running world's API.

#include "binding/convert.hpp"
#include "functions.hpp"
#include "run/create.hpp"
#include "run/recordings.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "world.hpp"
#include "world/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

namespace zorvane::python {

namespace fs = std::filesystem;

namespace {

const fs::path& require_run_file(const World& world) {
  if (!world.run_file) {
    throw util::Error("world has not been started; call world.start(...) before writing run artifacts");
  }
  return *world.run_file;
}

// "20261212T063015042Z.snapshot": the current UTC time to the millisecond.
std::string snapshot_name() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%s%03dZ.snapshot", stamp, static_cast<int>(millis));
  return text;
}

struct SnapshotMetadata {
  std::string format = "world-snapshot";
  std::optional<std::uint64_t> tick;
  std::optional<double> sim_time;
};

SnapshotMetadata snapshot_metadata(const std::string& body) {
  SnapshotMetadata metadata;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return metadata;
  if (const auto format = parsed.find("format"); format != parsed.end() && format->is_string()) {
    metadata.format = format->get<std::string>();
  }
  if (const auto instance = parsed.find("instance"); instance != parsed.end() && instance->is_object()) {
    if (const auto tick = instance->find("tick"); tick != instance->end() && tick->is_number_unsigned()) {
      metadata.tick = tick->get<std::uint64_t>();
    }
  }
  if (const auto time = parsed.find("time"); time != parsed.end() && time->is_number()) {
    metadata.sim_time = time->get<double>();
  }
  return metadata;
}

}  // namespace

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
  // The id names the run to the daemon and on command lines, where a NUL would cut it short.
  for (const auto& [argument, text] :
       {std::pair{"id", std::optional(header.id)}, std::pair{"name", header.name}, std::pair{"group", header.group}}) {
    if (text && text->find('\0') != std::string::npos) {
      throw util::Error(std::string(argument) + " must not contain a NUL character");
    }
  }
  if (world.run_file) run::record_run(*world.run_file, header);
  return binding::none();
}

PyObject* world_record_recording(World& world, const binding::Args& args) {
  const fs::path path = args.path(0);
  const std::string format = args.text(1, "zorvane-world-recording-v1");
  const auto events = args.optional_path(2);
  const auto first_tick = args.optional_u64(3);
  const auto total_ticks = args.optional_u64(4);
  const auto tick_rate = args.optional_u32(5);
  const auto duration_ms = args.optional_u64(6);
  const fs::path& run_file = require_run_file(world);
  const fs::path recording = resolve_run_path(run_file, path);
  const std::optional<fs::path> events_path =
      events ? std::optional<fs::path>(resolve_run_path(run_file, *events)) : std::nullopt;
  run::record_recording(run_file, recording, events_path, format, {});
  const int given = !!first_tick + !!total_ticks + !!tick_rate + !!duration_ms;
  if (given == 0) return binding::none();
  if (given != 4) throw util::Error("recording info requires first_tick, total_ticks, tick_rate, and duration_ms");
  run::record_recording_info(run_file, recording,
                             run::RunRecordingInfo{*first_tick, *total_ticks, *tick_rate, *duration_ms});
  return binding::none();
}

PyObject* world_record_checkpoint(World& world, const binding::Args& args) {
  const fs::path path = args.path(0);
  const std::string format = args.text(1, "zorvane-checkpoint-v1");
  const auto tick = args.optional_u64(2);
  const auto sim_time = args.optional_float(3);
  const fs::path& run_file = require_run_file(world);
  run::record_checkpoint(run_file, resolve_run_path(run_file, path), format, tick, sim_time);
  return binding::none();
}

PyObject* world_save(World& world, const binding::Args& args) {
  const auto dir = args.optional_path(0);
  const auto name = args.optional_text(1);
  const std::uint16_t port = require_world_port(world);
  const fs::path run_file = require_run_file(world);
  fs::path target_dir;
  if (dir) {
    target_dir = *dir;
  } else {
    if (run_file.parent_path().empty()) throw util::Error("world run file has no parent directory");
    target_dir = run_file.parent_path() / "checkpoints";
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (world.operator_token) headers.emplace_back("X-Operator-Token", *world.operator_token);
  const world::WorldReply reply =
      world::request("GET", port, world::join_url_path(world.base_path, "/snapshot"), headers, "");
  if (reply.status != 200) {
    throw util::Error(
        "GET /snapshot returned HTTP " + std::to_string(reply.status) +
        "; this world may not implement the save/load protocol\nbody: " + utf8::lossy(reply.body.substr(0, 400)));
  }
  const SnapshotMetadata metadata = snapshot_metadata(reply.body);
  try {
    util::create_dir_all(target_dir);
  } catch (const util::IoError& e) {
    throw util::Error("failed to create checkpoint directory '" + utf8::lossy_path(target_dir) + "': " + e.what());
  }
  const fs::path file = target_dir / (name ? *name : snapshot_name());
  try {
    // The snapshot's bytes as the world sent them.
    util::write_file_atomic(file, reply.body, util::AtomicWrite{.mode = 0644});
  } catch (const util::IoError& e) {
    throw util::Error("failed to write snapshot '" + utf8::lossy_path(file) + "': " + e.what());
  }
  run::record_checkpoint(run_file, file, metadata.format, metadata.tick, metadata.sim_time);
  binding::Ref result = binding::Ref::steal(PyDict_New());
  const auto set = [&](const char* key, PyObject* value) {
    binding::Ref owned = binding::Ref::steal(value);
    binding::check_status(PyDict_SetItemString(result.get(), key, owned.get()));
  };
  set("path", binding::path_to_pathlib(file));
  set("format", binding::to_python(metadata.format));
  set("tick", binding::to_python(metadata.tick));
  set("sim_time", metadata.sim_time ? binding::check(PyFloat_FromDouble(*metadata.sim_time)) : binding::none());
  return result.release();
}

PyObject* world_api_path(World& world, const binding::Args& args) {
  const std::string path = args.text(0, "/api.md");
  PyObject* access = args.optional_dict(1);
  const std::uint16_t port = require_world_port(world);
  binding::Pairs headers;
  if (access) {
    if (PyObject* given = PyDict_GetItemString(access, "headers")) {
      if (!PyDict_Check(given))
        binding::raise(PyExc_TypeError, "'" + binding::type_name(given) + "' object cannot be converted to 'dict'");
      headers = binding::string_pairs_from_dict(given);
    }
  }
  const std::string request_path = world::join_url_path(world.base_path, path);
  const world::WorldReply reply = world::request("GET", port, request_path, headers, "");
  if (reply.status != 200) {
    throw util::Error("world API path " + request_path + " returned HTTP " + std::to_string(reply.status) +
                      "\nbody: " + utf8::lossy(reply.body));
  }
  return binding::to_python(reply.body);
}

}  // namespace zorvane::python
