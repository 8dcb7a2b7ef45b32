#pragma once

// The old daemon's side of a replacement: hand every live terminal to a new executable and go,
// or roll everything back and keep serving.

#include "async/asio.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/status.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zorvane::daemon::server {

inline constexpr std::size_t kMaxReplacedTerminals = 64;
inline constexpr std::chrono::milliseconds kTerminalPauseTimeout{2000};
inline constexpr std::chrono::milliseconds kSocketRestoreWindow{3000};
inline constexpr std::chrono::milliseconds kSocketRestoreRetry{25};
inline constexpr std::string_view kReplacementInProgress = "another daemon replacement is already in progress";

// Runs the whole replacement. Returns the new daemon's pid and id once it owns the socket and
// the terminals (the caller answers, then shuts this daemon down without stopping them). Throws
// util::Error with the failure's text after undoing everything: terminals resumed, replacement
// ended, public socket in place; at once with kReplacementInProgress while another replacement
// runs or has handed everything off.
async::Task<daemon_api::protocol::ReplaceDaemonResponse> replace_daemon(
    SharedState state, daemon_api::protocol::ReplaceDaemonRequest request);

// The canonical path of an absolute path to a regular file with an execute bit. Throws
// util::Error: "replacement executable path must be absolute", "replacement executable is
// unavailable: {}", "failed to inspect replacement executable: {}", "replacement executable is
// not an executable file: {}".
std::filesystem::path validate_replacement_executable(std::string_view path);

// Closes every descriptor, ignoring errors, and leaves the list empty.
void close_fds(std::vector<util::UniqueFd>& fds);

// Binds the public socket again, retrying for 3 s while another process still holds it, puts the
// new listener in place and wakes the main loop. Throws util::Error "failed to restore daemon
// socket: {}".
async::Task<void> restore_public_socket(SharedState state);

}  // namespace zorvane::daemon::server
