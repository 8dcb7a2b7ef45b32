#pragma once

// What a script writes into a run (its header, recordings, checkpoints, a world's snapshots) and
// reads from a running world's API, without Python.

#include "run/create.hpp"
#include "scripting/agent_handle.hpp"
#include "world_lifecycle/hosted_world.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::scripting {

// An absolute path as it is; a relative one joined to the run file's folder ("run file '{}' has no
// parent directory" when it has none).
std::filesystem::path resolve_run_path(const std::filesystem::path& run_file, const std::filesystem::path& path);

// A recording's tick summary as a script gives it: all four or none.
struct RecordingTicks {
  std::optional<std::uint64_t> first_tick;
  std::optional<std::uint64_t> total_ticks;
  std::optional<std::uint32_t> tick_rate;
  std::optional<std::uint64_t> duration_ms;
};

// Records the recording at `path` (and its `events`), relative ones in the run's folder, then its
// tick summary; some but not all four ticks fail after the recording is recorded ("recording info
// requires first_tick, total_ticks, tick_rate, and duration_ms"). Throws util::Error.
void record_recording(const std::filesystem::path& run_file, const std::filesystem::path& path,
                      const std::optional<std::filesystem::path>& events, const std::string& format,
                      const std::vector<std::string>& replay_command, const RecordingTicks& ticks);

// The world's run header, when it has a run ("{id|name|group} must not contain a NUL character").
void record_world_run(const world_lifecycle::HostedWorld& world, const run::RunHeader& header);

// As record_recording, in the started world's run ("world has not been started; call
// world.start(...) before writing run artifacts").
void record_world_recording(const world_lifecycle::HostedWorld& world, const std::filesystem::path& path,
                            const std::optional<std::filesystem::path>& events, const std::string& format,
                            const RecordingTicks& ticks);

// A checkpoint at `path` (relative: in the run's folder) in the started world's run.
void record_world_checkpoint(const world_lifecycle::HostedWorld& world, const std::filesystem::path& path,
                             const std::string& format, std::optional<std::uint64_t> tick,
                             std::optional<double> sim_time);

struct SavedSnapshot {
  std::filesystem::path path;
  std::string format;
  std::optional<std::uint64_t> tick;
  std::optional<double> sim_time;
};

// Asks the world for its snapshot and writes it, as sent, to `dir` (default: checkpoints/ beside
// the run file) under `name` (default: the UTC time to the millisecond, "{stamp}Z.snapshot"), then
// records it as a checkpoint with what the snapshot says of itself. Throws util::Error.
SavedSnapshot save_world_snapshot(const world_lifecycle::HostedWorld& world,
                                  const std::optional<std::filesystem::path>& dir,
                                  const std::optional<std::string>& name);

// The body of GET `path` (under the world's base path) with `headers`; any status but 200 fails
// ("world API path {path} returned HTTP {status}\nbody: {body}").
std::string world_api_text(const world_lifecycle::HostedWorld& world, const std::string& path, const Pairs& headers);

}  // namespace zorvane::scripting
