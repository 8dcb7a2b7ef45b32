#pragma once

// Recordings, their tick summaries and checkpoints of a run, and the replay manifests
// ("*.replay.toml") a recording world leaves in its record directory. Throws util::Error.

#include "run/clock.hpp"
#include "run/record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::run {

struct ReplayManifest {
  std::uint32_t version = 0;
  std::string format;
  std::string recording;
  std::optional<std::string> events;
  std::vector<std::string> command;
};

// Parses manifest text. Throws util::Error with the parser's message.
ReplayManifest parse_replay_manifest(std::string_view text);

// Turns every manifest of the world's record directory into a recording entry (once per stored
// path) and returns how many manifests were taken in. 0 when there is no world, no record
// directory, or it cannot be listed.
std::size_t ingest_replay_manifests(const std::filesystem::path& run_file);

// Appends a "complete" recording unless one with the same stored path exists.
void record_recording(const std::filesystem::path& run_file, const std::filesystem::path& recording,
                      const std::optional<std::filesystem::path>& events, const std::string& format,
                      const std::vector<std::string>& replay_command);

// Sets the tick summary of a recorded recording; "recording '{}' is not declared in run file '{}'"
// when there is none.
void record_recording_info(const std::filesystem::path& run_file, const std::filesystem::path& recording,
                           const RunRecordingInfo& info);

// Appends a checkpoint created now unless one with the same stored path exists.
void record_checkpoint(const std::filesystem::path& run_file, const std::filesystem::path& checkpoint,
                       const std::string& format, std::optional<std::uint64_t> tick, std::optional<double> sim_time,
                       const RunEnvironment& env = RunEnvironment::system());

}  // namespace zorvane::run
