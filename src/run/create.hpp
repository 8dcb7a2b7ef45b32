#pragma once

// Making a run: its identifier, directory, storage word and first header.

#include "run/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::run {

inline constexpr std::string_view kStorageDurable = "durable";
inline constexpr std::string_view kStorageEphemeral = "ephemeral";

// "complete", "failed", "stopped" or "interrupted", compared exactly.
bool is_terminal_outcome(std::string_view outcome);
// Throws util::Error "invalid terminal run outcome '{}'" unless the outcome is terminal.
void check_terminal_outcome(std::string_view outcome);

// A name as a part of a file name or identifier: ASCII letters (lower case) and digits, every
// other run of characters one "-", none at either end ("My Agent #2" gives "my-agent-2"); empty
// when no letter or digit remains.
std::string name_slug(std::string_view name);

// The slug of a run identifier: name_slug of the last component of `slug_source`; "world" when
// that is not UTF-8 or nothing usable remains.
std::string run_slug(const std::filesystem::path& slug_source);

// "<%Y%m%dT%H%M%SZ>-<slug>-<uuid v4>".
std::string generate_run_id(const std::filesystem::path& slug_source,
                            const RunEnvironment& env = RunEnvironment::system());

struct CreateRunOptions {
  std::optional<std::uint32_t> index;
  std::filesystem::path slug_source;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::filesystem::path> resume_from;
};

struct CreatedRun {
  std::string id;
  std::filesystem::path run_dir;
  std::filesystem::path run_file;
  std::string storage;
  std::string started_at;
};

struct RunHeader {
  std::string id;
  std::optional<std::string> name;   // trimmed; absent keeps the stored name
  std::optional<std::string> group;  // trimmed; absent keeps the stored group
  std::optional<std::uint32_t> index;
  std::string outcome;  // empty or a terminal outcome
  std::string storage;
  std::string started_at;
  std::string ended_at;
  std::optional<std::filesystem::path> resume_from;  // absent clears it
};

// Chooses the run directory (the caller's: "durable"; home/runs/<id>: "ephemeral") and writes the
// first header. An existing run file there keeps its world, agents, recordings, checkpoints and
// metrics. Throws util::Error.
CreatedRun create_run(const CreateRunOptions& options, const RunEnvironment& env = RunEnvironment::system());

// Writes the header fields into the run file. Throws util::Error, among them
// "invalid terminal run outcome '{}'" (the file is then untouched).
void record_run(const std::filesystem::path& run_file, const RunHeader& header);

}  // namespace zorvane::run
