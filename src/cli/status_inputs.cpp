/*
 * Reads the session file and the control-link configuration, keeping only what the status view
 * shows.
 */
#include "cli/status_inputs.hpp"

#include "cloud_auth/session.hpp"
#include "daemon/control/config.hpp"
#include "util/error.hpp"

namespace zorvane::cli {

std::optional<std::string> read_account(const std::filesystem::path& session_file) {
  try {
    std::optional<cloud_auth::HumanSession> session = cloud_auth::read_session(session_file);
    if (!session) return std::nullopt;
    // A session with an account yields only its e-mail; the rest of the session is dropped.
    return std::move(session->user_email);
  } catch (const util::Error& error) {
    // Only util::Error is wrapped with the prefix; other exceptions pass through as thrown.
    throw util::Error(std::string("failed to read account status: ") + error.what());
  }
}

std::optional<ControlLink> read_control_link(const daemon_api::paths::DaemonPaths& paths) {
  std::optional<daemon::control::ControlConfig> file = daemon::control::configuration(paths);
  if (!file) return std::nullopt;
  return ControlLink{std::move(file->url), std::move(file->connection_id), std::move(file->label)};
}

}  // namespace zorvane::cli
