#pragma once

// The two local files the status view reads: the signed-in session and the control-link
// configuration. Only the fields the view shows are kept.

#include "daemon_api/paths/daemon_paths.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::cli {

// The control-link configuration ("control.json"); the token is read but never shown.
struct ControlLink {
  std::string url;
  std::string connection_id;
  std::string label;
};

// The signed-in account's e-mail from the session file, nothing when there is none. Any other
// read failure, or a file that is no valid session, throws util::Error
// "failed to read account status: {}".
std::optional<std::string> read_account(const std::filesystem::path& session_file);

// The link configuration in the state directory, nothing when "control.json" does not exist.
// Throws util::Error "failed to read control configuration: {}".
std::optional<ControlLink> read_control_link(const daemon_api::paths::DaemonPaths& paths);

}  // namespace zorvane::cli
