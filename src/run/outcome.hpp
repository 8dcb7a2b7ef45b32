#pragma once

// The two updates that mark a world run's life: its world started, and its terminal outcome.

#include "run/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::run {

struct WorldStarted {
  std::filesystem::path source_dir;
  std::string url;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::string> spectator_token;
  std::filesystem::path command_file;
  std::filesystem::path log_file;
  std::vector<std::string> command;
  std::vector<std::string> replay_command;
};

// Replaces the whole world section (config = source_dir/world.toml, started_at = now, ended_at
// empty); the rest of the record is kept. Throws util::Error.
void record_world_started(const std::filesystem::path& run_file, const WorldStarted& world,
                          const RunEnvironment& env = RunEnvironment::system());

// Records a terminal outcome and the end time on the run and on its world section (when there is
// one). A "stopped" never replaces an outcome already recorded; the end times move regardless.
// Throws util::Error, among them "invalid terminal run outcome '{}'" (file untouched).
void record_outcome(const std::filesystem::path& run_file, const std::string& outcome, const std::string& ended_at);

}  // namespace zorvane::run
