#pragma once

// The old daemon's end of the handoff: it binds a private socket, starts the replacement, checks
// its token, sends the manifest and the PTY master descriptors, and then moves the public socket
// over with the commit lines. Every function blocks; run them on the blocking pool.

#include "daemon/handoff/line_io.hpp"
#include "daemon/handoff/manifest.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace zorvane::daemon::handoff {

// What the replacement reports once it has bound the public socket.
struct ReadyReport {
  std::uint32_t pid = 0;
  std::string daemon_id;
};

// runtime_dir/"replace-{pid}-{8 hex digits}.sock", or the same name under /tmp/zorvane-{euid}
// when that path would be 100 bytes or longer.
std::filesystem::path private_socket_path(const std::filesystem::path& runtime_dir);

// A listening, non-blocking, close-on-exec socket at `path` (mode 0600) in a private directory;
// whatever stood at the path is removed first. Throws util::IoError ("socket has no parent").
util::UniqueFd bind_private(const std::filesystem::path& path);

// Starts `executable daemon-handoff-import --socket PATH --token fd:N` in a process group of its
// own, with the null device as input, output and errors appended to the daemon log under
// `state_root`, and the two daemon roots in its environment. The token reaches it through the
// inherited pipe descriptor N, never on its command line, where other users could read it.
// Throws util::IoError.
util::Child spawn_import(const std::filesystem::path& executable, const std::filesystem::path& socket_path,
                         const std::string& token, const std::filesystem::path& runtime_root,
                         const std::filesystem::path& state_root);

// Waits up to 15 s for the replacement, checks its token line, sends the manifest and waits for
// "validated"; then removes the private socket file. Throws util::IoError: time-out "replacement
// daemon did not connect", permission "replacement daemon token mismatch", "replacement daemon
// rejected the handoff manifest", or the I/O error.
Connection accept_and_send_manifest(int listener, const std::filesystem::path& socket_path, const std::string& token,
                                    const HandoffManifest& manifest);

// Sends the descriptors (at most 64) and waits for "restored". Throws util::IoError: invalid
// input "at most 64 terminals can be replaced at once" before anything is sent, "replacement
// daemon did not restore terminal descriptors", or the I/O error.
void send_fds(int connection, std::span<const int> fds);

void report_socket_released(int connection);

// Reads the ready line. Throws util::IoError: the JSON error, "replacement daemon did not become
// ready", "replacement daemon omitted its PID", "replacement daemon omitted its identity".
ReadyReport wait_ready(int connection);

// Writes "committed" and waits for "owned" ("replacement daemon did not acknowledge ownership").
void commit(int connection);

// Ends a failed replacement: SIGTERM to its group, up to 500 ms for it to exit, then SIGKILL to
// the group and a wait. Reports nothing.
void terminate_child(util::Child& child);

}  // namespace zorvane::daemon::handoff
