#pragma once

// How a replay's child is made: the recording a run names, its working folder, the command
// template's expansion, and the recognition of a recording that stands alone (a ".replay.toml"
// manifest, or an HDF5 recording with the "mujoco-h5-v1" marker). Blocking (file reads).

#include "app/run_discovery/run_detail.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::previews {

struct StandaloneRecording {
  std::filesystem::path recording;
  std::filesystem::path working_dir;
  std::vector<std::string> command;
};

// Every "{recording}" of each element replaced by the path, then every "{port}" of the result by
// the port: one argument per element, nothing split or quoted.
std::vector<std::string> expand_command(const std::vector<std::string>& command_template,
                                        const std::filesystem::path& recording, std::uint16_t port);

// The world's source folder for an "h5" recording replayed by the world's own replay command;
// else the resolved recording's folder (the run folder for a bare name).
std::filesystem::path replay_working_dir(const run_discovery::RunDetail& detail, const run::RunRecording& recording,
                                         const std::filesystem::path& resolved, const std::filesystem::path& run_dir);

// An HDF5 file whose first 64 KiB (one read) begin with the HDF5 signature and hold the marker:
// replayed by [interpreter, "-m", "zorvane.mujoco_replay", "{recording}", "--port", "{port}"] in
// its folder, the interpreter being the first printable run of at least 4 bytes naming an
// existing file whose name starts with "python" (else "python3"). Nothing otherwise.
std::optional<StandaloneRecording> probe_standalone_recording(const std::filesystem::path& path);

}  // namespace zorvane::app::previews
