#pragma once

// A real daemon (the built executable, started through the launcher) in private temporary
// directories, for benchmarks. HOME points into them too, so the login shells of terminals do not
// read the user's start-up files.

#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/status.hpp"

#include <filesystem>
#include <optional>

namespace zorvane::bench {

// A private directory under the system's temporary directory, removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DaemonSandbox {
 public:
  // Sets the environment to the sandbox's directories and starts the daemon. Throws on failure.
  DaemonSandbox();
  // Stops the daemon and waits for it to end; the directories go after it.
  ~DaemonSandbox();
  DaemonSandbox(const DaemonSandbox&) = delete;
  DaemonSandbox& operator=(const DaemonSandbox&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const daemon_api::paths::DaemonPaths& paths() const { return *paths_; }

 private:
  ScratchDir root_;
  std::optional<daemon_api::paths::DaemonPaths> paths_;
  daemon_api::protocol::StatusResponse status_;
};

}  // namespace zorvane::bench
