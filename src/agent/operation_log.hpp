#pragma once

// The agent's operation log, events.jsonl in its directory: one compact JSON object per line,
// appended by the agent start, by failed preparations and by the command file itself.

#include "json/record.hpp"
#include "multiplexer/attach.hpp"
#include "multiplexer/target.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent {

struct OperationReport {
  std::string time;
  std::string operation;  // "agent.start" or "agent.recovery"
  std::string status;     // "starting", "started" or "failed"
  std::string agent_name;
  std::string agent_kind;
  std::filesystem::path agent_dir;
  std::optional<multiplexer::MultiplexerTarget> terminal;
  std::optional<std::string> tmux_session;
  std::optional<std::string> attach_command;
  std::optional<std::filesystem::path> command_file;
  std::optional<std::filesystem::path> log_file;
  std::filesystem::path events_file;
  std::optional<std::string> error;
  bool operator==(const OperationReport&) const = default;
  ZORVANE_RECORD(OperationReport, ZORVANE_FIELD(time), ZORVANE_FIELD(operation), ZORVANE_FIELD(status),
                 ZORVANE_FIELD(agent_name), ZORVANE_FIELD(agent_kind), ZORVANE_FIELD(agent_dir),
                 ZORVANE_FIELD(terminal), ZORVANE_FIELD(tmux_session).write_null(),
                 ZORVANE_FIELD(attach_command).write_null(), ZORVANE_FIELD(command_file).write_null(),
                 ZORVANE_FIELD(log_file).write_null(), ZORVANE_FIELD(events_file), ZORVANE_FIELD(error).write_null())
};

// RFC 3339 UTC with whole seconds and "Z".
std::string utc_now();

// Appends the report as one line, creating the log (0666 less the umask) and its folder. Throws
// util::IoError.
void append_operation_report(const std::filesystem::path& events_file, const OperationReport& report);

// The same, failing with "failed to write operation event {file}: {reason}" (util::Error).
void record_operation(const std::filesystem::path& events_file, const OperationReport& report);

}  // namespace zorvane::agent
