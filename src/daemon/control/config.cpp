/*
 * Validates and stores the settings for the daemon's control-service link in control.json and
 * turns the service URL into the link's WebSocket endpoint. configure checks every input before
 * preparing directories or reading the existing file, then writes the whole record with one atomic
 * replace; configuration reads it back and disconnect deletes it. read_config is the one reader,
 * so both report a damaged file in the same words.
 */
#include "daemon/control/config.hpp"

#include "control_plane/service_url.hpp"
#include "daemon_api/socket/private_directory.hpp"
#include "persistence/state_file.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "util/whitespace.hpp"

#include <unistd.h>

#include <cerrno>

namespace zorvane::daemon::control {

namespace {

std::optional<ControlConfig> read_config(const daemon_api::paths::DaemonPaths& paths) {
  try {
    return persistence::read_json<ControlConfig>(paths.control());
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to read control configuration: ") + error.what());
  }
}

}  // namespace

std::string normalize_url(std::string_view url) {
  return control_plane::normalize_service_url(url, control_plane::kControlUrlWording);
}

std::string websocket_endpoint(std::string_view url, std::string_view connection_id) {
  std::string base = normalize_url(url);
  // normalize_url gave http(s)://...; only the scheme changes.
  const bool secure = base.starts_with("https:");
  base.replace(0, base.find(':'), secure ? "wss" : "ws");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/instances/" + control_plane::encode_path_segment(connection_id) + "/connect";
}

ControlConfig configure(const daemon_api::paths::DaemonPaths& paths, std::string_view url, std::string_view token,
                        std::string_view label, std::optional<std::string> connection_id) {
  ControlConfig config;
  // The URL, token and label are all checked before the directories are prepared, so a rejected
  // input changes nothing on disk.
  config.url = normalize_url(url);
  if (token.size() < kMinTokenBytes) throw util::Error("control token must contain at least 24 characters");
  config.token = std::string(token);
  // The label is stored trimmed, so one made only of Unicode whitespace counts as empty.
  config.label = std::string(util::trim_unicode(label));
  if (config.label.empty()) throw util::Error("connection label cannot be empty");
  try {
    paths.prepare();
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to prepare daemon state: ") + error.what());
  }
  // The existing file is read even when a connection id is given, so an unreadable control.json
  // makes configure fail either way.
  std::optional<ControlConfig> existing = read_config(paths);
  if (connection_id) {
    config.connection_id = std::move(*connection_id);
  } else if (existing) {
    config.connection_id = std::move(existing->connection_id);
  } else {
    config.connection_id = util::new_uuid();
  }
  try {
    persistence::write_json_atomic(paths.control(), config);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to save control configuration: ") + error.what());
  }
  return config;
}

std::optional<ControlConfig> configuration(const daemon_api::paths::DaemonPaths& paths) { return read_config(paths); }

bool disconnect(const daemon_api::paths::DaemonPaths& paths) {
  if (::unlink(paths.control().c_str()) == 0) return true;
  // A missing file is no error; it only means no link was configured.
  if (errno == ENOENT) return false;
  throw util::Error(std::string("failed to remove control configuration: ") + util::os_error_text(errno));
}

}  // namespace zorvane::daemon::control
