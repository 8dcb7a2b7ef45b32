/*
 * Argument types of the daemon subcommands: an empty, comparable struct for each subcommand
 * without options, DaemonReplaceArgs with three optional overrides, and DaemonArgs, whose variant
 * holds exactly one of the five. The two formatters build the lines that the daemon command prints
 * for a running daemon.
 */
#pragma once

#include "daemon_api/protocol/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::cli::commands {

struct DaemonEnsure {
  bool operator==(const DaemonEnsure&) const = default;
};
struct DaemonStatus {
  bool operator==(const DaemonStatus&) const = default;
};
// Each member left empty means a default: this program's executable, version and protocol.
struct DaemonReplaceArgs {
  std::optional<std::uint16_t> expected_protocol;
  std::optional<std::string> expected_version;
  std::optional<std::string> import_executable;
  bool operator==(const DaemonReplaceArgs&) const = default;
};
struct DaemonStop {
  bool operator==(const DaemonStop&) const = default;
};
struct DaemonServe {
  bool operator==(const DaemonServe&) const = default;
};
struct DaemonArgs {
  std::variant<DaemonEnsure, DaemonStatus, DaemonReplaceArgs, DaemonStop, DaemonServe> command;
  bool operator==(const DaemonArgs&) const = default;
};

// "running {pid} {daemon_id}" and a line feed.
std::string running_line(std::uint32_t pid, std::string_view daemon_id);

// "running {pid} {id} ({runtime_count} runtimes; cloud {control})" and a line feed.
std::string daemon_status_line(const daemon_api::protocol::StatusResponse& status);

}  // namespace zorvane::cli::commands
