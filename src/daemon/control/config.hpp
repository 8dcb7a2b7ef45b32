#pragma once

// control.json: what the daemon's link to the hosted control service needs (service URL,
// installation token, connection id, label). Written by `connect` in its own process, read by
// `status`, `disconnect` and the daemon's link, which notices changes by reading it again.
// Nothing here touches the network; no lock is taken (writes replace the file atomically).

#include "daemon_api/paths/daemon_paths.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon::control {

struct ControlConfig {
  std::string url;
  std::string token;
  std::string connection_id;
  std::string label;
  bool operator==(const ControlConfig&) const = default;
  ZORVANE_RECORD(ControlConfig, ZORVANE_FIELD(url), ZORVANE_FIELD(token), ZORVANE_FIELD(connection_id),
                 ZORVANE_FIELD(label))
};

inline constexpr std::size_t kMinTokenBytes = 24;

// The service URL checked and normalised ("https://host/" keeps its one "/"). Throws
// util::Error "invalid control URL: {}", "control URL must use HTTPS (HTTP is allowed only for
// localhost)" or "control URL cannot contain credentials".
std::string normalize_url(std::string_view url);

// ws(s)://host[:port]{base path}/v1/instances/{connection id, one encoded segment}/connect.
// Throws util::Error with normalize_url's texts.
std::string websocket_endpoint(std::string_view url, std::string_view connection_id);

// Checks (URL, token of at least 24 bytes, label not blank), prepares the daemon's private
// directories and writes control.json; the connection id is `connection_id`, else the existing
// file's, else a fresh UUID. Gives what was written. Throws util::Error: normalize_url's texts,
// "control token must contain at least 24 characters", "connection label cannot be empty",
// "failed to prepare daemon state: {}", "failed to read control configuration: {}",
// "failed to save control configuration: {}". Nothing is written on a failure.
ControlConfig configure(const daemon_api::paths::DaemonPaths& paths, std::string_view url, std::string_view token,
                        std::string_view label, std::optional<std::string> connection_id = std::nullopt);

// Nothing when control.json does not exist. Throws util::Error
// "failed to read control configuration: {}".
std::optional<ControlConfig> configuration(const daemon_api::paths::DaemonPaths& paths);

// Removes control.json; false when there was none. Throws util::Error
// "failed to remove control configuration: {}".
bool disconnect(const daemon_api::paths::DaemonPaths& paths);

}  // namespace zorvane::daemon::control
