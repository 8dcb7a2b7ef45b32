/*
 * Records a world's run artifacts in its run file: the run header, recordings, checkpoints, and
 * snapshots fetched over HTTP from the running world. Relative artifact paths are resolved against
 * the run file's directory. The recording, checkpoint and snapshot writers throw for a world
 * without a run file, while the header update skips such a world without error. A snapshot is
 * fetched, parsed only for its metadata, written byte for byte to disk, and only then recorded as
 * a checkpoint. world_api_text needs only the world's port.
 */
#include "scripting/world_artifacts.hpp"

#include "run/recordings.hpp"
#include "utf8/utf8.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "world/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

namespace zorvane::scripting {

namespace fs = std::filesystem;

namespace {

const fs::path& require_run_file(const world_lifecycle::HostedWorld& world) {
  if (!world.run_file) {
    throw util::Error("world has not been started; call world.start(...) before writing run artifacts");
  }
  return *world.run_file;
}

// "20261212T063015042Z.snapshot": the current UTC time to the millisecond.
std::string snapshot_name() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // This is the millisecond part within the current second: an epoch count of 1765521015042 gives
  // 42, which is printed as 042.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  // The 15-character stamp plus its NUL fits in 32 bytes; the 48-byte buffer also takes three
  // digits and "Z.snapshot".
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%s%03dZ.snapshot", stamp, static_cast<int>(millis));
  return text;
}

// What a snapshot says of itself; a body that is not a JSON object says nothing.
SavedSnapshot snapshot_metadata(const std::string& body) {
  // Defaults are format "world-snapshot", no tick and no simulation time; the caller fills in the
  // path.
  SavedSnapshot metadata{{}, "world-snapshot", std::nullopt, std::nullopt};
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // bad JSON yields the defaults.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return metadata;
  if (const auto format = parsed.find("format"); format != parsed.end() && format->is_string()) {
    metadata.format = format->get<std::string>();
  }
  if (const auto instance = parsed.find("instance"); instance != parsed.end() && instance->is_object()) {
    // Only an unsigned integer is taken as a tick; a negative or fractional value is ignored,
    // while "time" accepts any number.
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

fs::path resolve_run_path(const fs::path& run_file, const fs::path& path) {
  if (path.is_absolute()) return path;
  const fs::path parent = run_file.parent_path();
  // A root path is its own parent, and a bare "run.json" has an empty one; both are refused rather
  // than resolved against the current directory.
  if (parent.empty() || parent == run_file) {
    throw util::Error("run file '" + run_file.string() + "' has no parent directory");
  }
  return parent / path;
}

void record_recording(const fs::path& run_file, const fs::path& path, const std::optional<fs::path>& events,
                      const std::string& format, const std::vector<std::string>& replay_command,
                      const RecordingTicks& ticks) {
  const fs::path recording = resolve_run_path(run_file, path);
  const std::optional<fs::path> events_path =
      events ? std::optional<fs::path>(resolve_run_path(run_file, *events)) : std::nullopt;
  // The recording is recorded before the tick fields are checked, so a partial set of ticks throws
  // after this write has already happened.
  run::record_recording(run_file, recording, events_path, format, replay_command);
  // Counts the tick fields that are set: 0 means no info is written, 4 means all are written
  // together, and 1 to 3 is an error.
  const int given = !!ticks.first_tick + !!ticks.total_ticks + !!ticks.tick_rate + !!ticks.duration_ms;
  if (given == 0) return;
  if (given != 4) throw util::Error("recording info requires first_tick, total_ticks, tick_rate, and duration_ms");
  run::record_recording_info(
      run_file, recording,
      run::RunRecordingInfo{*ticks.first_tick, *ticks.total_ticks, *ticks.tick_rate, *ticks.duration_ms});
}

void record_world_run(const world_lifecycle::HostedWorld& world, const run::RunHeader& header) {
  // The id names the run to the daemon and on command lines, where a NUL would cut it short.
  for (const auto& [argument, text] :
       {std::pair{"id", std::optional(header.id)}, std::pair{"name", header.name}, std::pair{"group", header.group}}) {
    if (text && text->find('\0') != std::string::npos) {
      throw util::Error(std::string(argument) + " must not contain a NUL character");
    }
  }
  // The NUL check above still runs when there is no run file; only the write is skipped.
  if (world.run_file) run::record_run(*world.run_file, header);
}

void record_world_recording(const world_lifecycle::HostedWorld& world, const fs::path& path,
                            const std::optional<fs::path>& events, const std::string& format,
                            const RecordingTicks& ticks) {
  // A world recording carries an empty replay command.
  record_recording(require_run_file(world), path, events, format, {}, ticks);
}

void record_world_checkpoint(const world_lifecycle::HostedWorld& world, const fs::path& path, const std::string& format,
                             std::optional<std::uint64_t> tick, std::optional<double> sim_time) {
  const fs::path& run_file = require_run_file(world);
  run::record_checkpoint(run_file, resolve_run_path(run_file, path), format, tick, sim_time);
}

SavedSnapshot save_world_snapshot(const world_lifecycle::HostedWorld& world, const std::optional<fs::path>& dir,
                                  const std::optional<std::string>& name) {
  // The port is checked before the run file, so a world lacking both reports the port error first.
  const std::uint16_t port = world_lifecycle::require_world_port(world);
  const fs::path run_file = require_run_file(world);
  fs::path target_dir;
  if (dir) {
    // An explicit dir is used as given, not resolved against the run file's directory.
    target_dir = *dir;
  } else {
    if (run_file.parent_path().empty()) throw util::Error("world run file has no parent directory");
    target_dir = run_file.parent_path() / "checkpoints";
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // The operator token, when the world has one, travels in the X-Operator-Token header.
  if (world.operator_token) headers.emplace_back("X-Operator-Token", *world.operator_token);
  const world::WorldReply reply =
      world::request("GET", port, world::join_url_path(world.base_path, "/snapshot"), headers, "");
  if (reply.status != 200) {
    throw util::Error(
        "GET /snapshot returned HTTP " + std::to_string(reply.status) +
        "; this world may not implement the save/load protocol\nbody: " + utf8::lossy(reply.body.substr(0, 400)));
  }
  SavedSnapshot saved = snapshot_metadata(reply.body);
  try {
    util::create_dir_all(target_dir);
  } catch (const util::IoError& e) {
    throw util::Error("failed to create checkpoint directory '" + utf8::lossy_path(target_dir) + "': " + e.what());
  }
  // A given name is used verbatim, with no ".snapshot" suffix added.
  saved.path = target_dir / (name ? *name : snapshot_name());
  try {
    // The snapshot's bytes as the world sent them.
    util::write_file_atomic(saved.path, reply.body, util::AtomicWrite{.mode = 0644});
  } catch (const util::IoError& e) {
    throw util::Error("failed to write snapshot '" + utf8::lossy_path(saved.path) + "': " + e.what());
  }
  // The checkpoint is recorded only after the write succeeds, so a failed write leaves no entry
  // pointing at a missing file.
  run::record_checkpoint(run_file, saved.path, saved.format, saved.tick, saved.sim_time);
  return saved;
}

std::string world_api_text(const world_lifecycle::HostedWorld& world, const std::string& path, const Pairs& headers) {
  const std::uint16_t port = world_lifecycle::require_world_port(world);
  const std::string request_path = world::join_url_path(world.base_path, path);
  // The caller's headers go out as given, with no operator token added, and an error quotes the
  // whole body rather than 400 bytes.
  const world::WorldReply reply = world::request("GET", port, request_path, headers, "");
  if (reply.status != 200) {
    throw util::Error("world API path " + request_path + " returned HTTP " + std::to_string(reply.status) +
                      "\nbody: " + utf8::lossy(reply.body));
  }
  return reply.body;
}

}  // namespace zorvane::scripting
