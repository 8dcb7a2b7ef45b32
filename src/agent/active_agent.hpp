#pragma once

// runtime/active.json: the terminal agent last started in an agent directory and where it runs.
// A start refuses while the recorded terminal still exists and removes a stale record.

#include "json/record.hpp"
#include "multiplexer/attach.hpp"
#include "multiplexer/target.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent {

struct ActiveAgent {
  std::string name;
  std::string kind;
  std::string operation;
  multiplexer::MultiplexerTarget target;
  std::filesystem::path command_file;
  std::string started_at;
  bool operator==(const ActiveAgent&) const = default;
  ZORVANE_RECORD(ActiveAgent, ZORVANE_FIELD(name), ZORVANE_FIELD(kind), ZORVANE_FIELD(operation),
                 ZORVANE_FIELD(target).flatten(), ZORVANE_FIELD(command_file), ZORVANE_FIELD(started_at))
};

std::filesystem::path active_agent_file(const std::filesystem::path& runtime_dir);

// Pretty JSON and a newline, written atomically: a start that dies half way leaves the old record
// or the new one, never a torn file that would block every later start. Throws util::IoError.
void write_active_agent(const std::filesystem::path& runtime_dir, const ActiveAgent& agent);

// Nothing when the file's metadata cannot be read. Throws util::Error "failed to read {}: {}" or
// "failed to parse {}: {}".
std::optional<ActiveAgent> read_active_agent(const std::filesystem::path& runtime_dir);

// Throws util::Error when the recorded terminal still exists ("agent '{}' already has an active
// process in {} session '{}'. Stop it before starting another prompt. Attach with: {}") or the
// record cannot be read; removes a stale record.
void ensure_no_active_agent(const std::filesystem::path& runtime_dir);

}  // namespace zorvane::agent
