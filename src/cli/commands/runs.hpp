#pragma once

#include "cli/values.hpp"
#include "daemon_api/client/daemon_client.hpp"

#include <string>
#include <variant>

namespace zorvane::cli::commands {

struct RunsAdd {
  PathArg path;
  bool operator==(const RunsAdd&) const = default;
};
struct RunsRemove {
  PathArg path;
  bool operator==(const RunsRemove&) const = default;
};
struct RunsList {
  bool json = false;
  bool operator==(const RunsList&) const = default;
};
struct RunsArgs {
  std::variant<RunsAdd, RunsRemove, RunsList> command;
  bool operator==(const RunsArgs&) const = default;
};

// The subcommand on an open connection; yields what to print. Throws util::Error (or another
// std::exception) with the text to report.
std::string runs_output(daemon_api::client::DaemonClient& client, const RunsArgs& args);

}  // namespace zorvane::cli::commands
