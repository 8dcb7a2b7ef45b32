#pragma once

#include <filesystem>

namespace zorvane::daemon_api::paths {

// The directories of the one daemon instance ("default") under the runtime root (socket,
// metadata) and the state root (log, catalogues, sign-in data), and the files in them. Every
// process that talks to the daemon computes the same values from the environment, which is how a
// client finds a daemon another process started. Paths are raw OS bytes.
class DaemonPaths {
 public:
  // From the environment: ZORVANE_DAEMON_RUNTIME_DIR, else $XDG_RUNTIME_DIR/zorvane, else
  // /tmp/zorvane-{euid}; ZORVANE_DAEMON_STATE_DIR, else $XDG_STATE_HOME/zorvane, else
  // $HOME/.local/state/zorvane. Creates nothing. Throws util::Error:
  // "ZORVANE_DAEMON_RUNTIME_DIR must be an absolute path", "ZORVANE_DAEMON_STATE_DIR must be an
  // absolute path" or "HOME is not set".
  static DaemonPaths discover();

  static DaemonPaths from_roots(std::filesystem::path runtime_root, std::filesystem::path state_root);

  // Creates or checks runtime root, runtime dir, state root and state dir, in this order, as
  // private directories; the first failure is thrown unchanged (util::IoError).
  void prepare() const;

  // Creates or checks the directory the socket is bound in as a private directory. For the short
  // socket form every directory below /tmp on the way (/tmp/zorvane-{euid} and its
  // daemon-sockets) is checked, since another user may have created them first. Throws
  // util::IoError.
  void prepare_socket_directory() const;

  const std::filesystem::path& runtime_root() const { return runtime_root_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::filesystem::path& state_root() const { return state_root_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // runtime_dir/daemon.sock, or /tmp/zorvane-{euid}/daemon-sockets/{hash}.sock when that would be
  // 104 bytes or longer (too long for a Unix socket address).
  std::filesystem::path socket() const;
  std::filesystem::path metadata() const { return runtime_dir_ / "daemon.json"; }
  std::filesystem::path log() const { return state_dir_ / "daemon.log"; }
  std::filesystem::path catalog() const { return state_dir_ / "catalog.json"; }
  std::filesystem::path runs() const { return state_dir_ / "runs.json"; }
  std::filesystem::path agents() const { return state_dir_ / "agents.json"; }
  std::filesystem::path auth() const { return state_root_ / "auth.json"; }
  std::filesystem::path control() const { return state_dir_ / "control.json"; }

  friend bool operator==(const DaemonPaths&, const DaemonPaths&) = default;

 private:
  DaemonPaths() = default;

  std::filesystem::path runtime_root_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path state_root_;
  std::filesystem::path state_dir_;
};

// Longest regular socket path kept as it is; from one byte more on the short form is used.
inline constexpr std::size_t kMaxRegularSocketPathBytes = 103;

// /tmp/zorvane-{euid}: the runtime root when nothing else is configured, and the parent of the
// short socket directory.
std::filesystem::path user_tmp_root();

}  // namespace zorvane::daemon_api::paths
